package moltera7;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.BooleanSupplier;

/**
 * The card terminal from Java: each export of the library as a call taking
 * and returning Java types, with a {@link Result} that carries the code and
 * its words. The library keeps one link per process; {@link #open(String)}
 * opens it for a try-with-resources block that closes it again.
 */
public final class Terminal {
    public static final String DEFAULT_SETTINGS = "1,9600,n,8,1";

    /** The loaded library, for calls as the library declares them. */
    public static final Moltera7Library NATIVE = Moltera7Library.load();

    private Terminal() {}

    /** Closes the link when the block ends. */
    public interface Link extends AutoCloseable {
        @Override
        void close();
    }

    /** Opens the link; throws {@link ResultException} when Init_com does not give 1. */
    public static Link open(String settings) {
        initCom(settings).check();
        return NATIVE::close_com;
    }

    public static Link open() {
        return open(DEFAULT_SETTINGS);
    }

    public static String version() {
        return NATIVE.moltera7_version();
    }

    /** The words of a result, as the CLI prints them; null when the function never gives it. */
    public static String resultText(String function, int code) {
        return NATIVE.moltera7_result_text(function, code);
    }

    public static Result initCom(String settings) {
        return new Result("Init_com", NATIVE.Init_com(settings), null, null);
    }

    public static void closeCom() {
        NATIVE.close_com();
    }

    public static Result seleExpPort(int port, char selector) {
        return new Result("sele_exp_port", NATIVE.sele_exp_port(port, selector), null, null);
    }

    public static Result seleCard(int cardType) {
        return new Result("sele_card", NATIVE.sele_card(cardType), null, null);
    }

    public static Result powerOnOff(int mode) {
        return new Result("power_on_off", NATIVE.power_on_off(mode), null, null);
    }

    public static Result seleArea(int area) {
        return new Result("sele_area", NATIVE.sele_area(area), null, null);
    }

    public static Result rdIc(int cardType, int start, int length) {
        byte[] area = new byte[Math.max(length, 1)];
        int code = NATIVE.rd_ic(cardType, start, length, area);
        return new Result("rd_ic", code, code == 1 ? Arrays.copyOf(area, length) : null, null);
    }

    /** Writes the bytes from start; a 00 byte cannot be written (-6). */
    public static Result wrIc(int cardType, int start, byte[] data) {
        byte[] text = data == null ? null : Arrays.copyOf(data, data.length + 1);
        return new Result("wr_ic", NATIVE.wr_ic(cardType, start, data == null ? 0 : data.length, text), null, null);
    }

    public static Result chkPwd(int cardType, String code) {
        return new Result("chk_pwd", NATIVE.chk_pwd(cardType, code), null, null);
    }

    public static Result eraCmd(int cardType, int start, int count) {
        return new Result("era_cmd", NATIVE.era_cmd(cardType, start, count), null, null);
    }

    /**
     * The library does not say how many code bytes came: types 7, 8 and 10
     * have 2, types 9 and 11 have 3. {@link #rdPwd()} hands back all 3.
     */
    public static Result rdPwd(int cardType) {
        return rdPwdOf(cardType == 7 || cardType == 8 || cardType == 10 ? 2 : 3);
    }

    public static Result rdPwd() {
        return rdPwdOf(Moltera7Library.CODE_SIZE);
    }

    private static Result rdPwdOf(int length) {
        byte[] area = new byte[Moltera7Library.CODE_SIZE];
        int code = NATIVE.rd_pwd(area);
        return new Result("rd_pwd", code, code == 1 ? Arrays.copyOf(area, length) : null, null);
    }

    public static Result wrPwd(int cardType, String code) {
        return new Result("wr_pwd", NATIVE.wr_pwd(cardType, code), null, null);
    }

    public static Result seleCpuCard(int slot) {
        return new Result("sele_cpu_card", NATIVE.sele_cpu_card(slot), null, null);
    }

    public static Result restarCpuCard() {
        byte[] area = new byte[Moltera7Library.RESET_ANSWER_SIZE];
        return cpuAnswer("restar_cpu_card", NATIVE.restar_cpu_card(area), area);
    }

    public static Result selePbocApp() {
        byte[] area = new byte[Moltera7Library.SELECT_ANSWER_SIZE];
        return cpuAnswer("sele_pboc_app", NATIVE.sele_pboc_app(area), area);
    }

    public static Result rPubData() {
        byte[] area = new byte[Moltera7Library.PUBLIC_DATA_SIZE];
        return cpuAnswer("r_pub_data", NATIVE.r_pub_data(area), area);
    }

    public static Result rcard(int readType) {
        byte[] area = new byte[Moltera7Library.TRACK_TEXT_SIZE];
        int code = await(() -> NATIVE.Rcard(area, readType));
        String text = textOf(area);
        return new Result("Rcard", code, null, text.isEmpty() ? null : text);
    }

    /**
     * Writes the track text (two tracks joined by 'a') from a copy the
     * library may change.
     */
    public static Result wcard(String tracks, int writeType) {
        byte[] copy = tracks == null ? null : Arrays.copyOf(tracks.getBytes(StandardCharsets.ISO_8859_1), tracks.length() + 1);
        return new Result("Wcard", await(() -> NATIVE.Wcard(copy, writeType)), null, null);
    }

    public static Result readkey(String settings, int mode) {
        byte[] area = new byte[Moltera7Library.KEY_ENTRY_SIZE];
        int code = await(() -> NATIVE.Readkey(settings, area, mode));
        return new Result("Readkey", code, null, code == 1 ? textOf(area) : null);
    }

    public static Result readkey() {
        return readkey(DEFAULT_SETTINGS, 1);
    }

    // The query in force, and the one callback the library holds: a strong
    // reference for the life of the class, so it is never collected while
    // the library may call it.
    private static volatile BooleanSupplier escape;
    private static final ThreadLocal<Throwable> escapeError = new ThreadLocal<>();
    private static final Moltera7Library.EscapeQuery HOOK = Terminal::askEscape;

    /**
     * The function the swipe and PIN waits ask for Escape (true: pressed since
     * its previous call); null: never pressed. An exception in it ends the
     * wait as Escape does and is thrown once the call is over. Linux only.
     */
    public static void setEscapeQuery(BooleanSupplier query) {
        escape = query;
        NATIVE.moltera7_set_escape_query(query == null ? null : HOOK);
    }

    private static int askEscape() {
        BooleanSupplier query = escape;
        if (query == null) return 0;
        try {
            return query.getAsBoolean() ? 1 : 0;
        } catch (Throwable t) {  // nothing may unwind through the library's frames
            if (escapeError.get() == null) escapeError.set(t);
            return 1;
        }
    }

    private interface Call {
        int run();
    }

    private static int await(Call call) {
        escapeError.remove();
        int code = call.run();
        Throwable error = escapeError.get();
        escapeError.remove();
        if (error instanceof RuntimeException) throw (RuntimeException) error;
        if (error instanceof Error) throw (Error) error;
        if (error != null) throw new IllegalStateException("the Escape query failed", error);
        return code;
    }

    // The answer stands up to the first 90 after its first byte, then 90 00,
    // in an area that was cleared; or it is the bare 90 00.
    private static Result cpuAnswer(String function, int code, byte[] area) {
        if (code != 1) return new Result(function, code, null, null);
        int length = area[0] == (byte) 0x90 && area[1] == 0 ? 2 : 0;
        for (int i = 1; i + 1 < area.length; ++i) {
            if (area[i] == (byte) 0x90) {
                length = i + 2;
                break;
            }
        }
        return new Result(function, code, Arrays.copyOf(area, length), null);
    }

    private static String textOf(byte[] area) {
        int end = 0;
        while (end < area.length && area[end] != 0) ++end;
        return new String(area, 0, end, StandardCharsets.ISO_8859_1);
    }
}
