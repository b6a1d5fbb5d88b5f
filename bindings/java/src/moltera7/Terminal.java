package moltera7;

import java.util.function.BooleanSupplier;
import java.util.function.Supplier;

/**
 * The library's one terminal of the process, on the port its settings text
 * names (com1 for "1,9600,n,8,1"): each export as a call taking and
 * returning Java types, with a {@link Result} that carries the code, its
 * words and the system's reason behind a failure. {@link #open(String)}
 * opens the link for a try-with-resources block that closes it again.
 * A terminal on a device the program names, of its own, is a
 * {@link DeviceTerminal}.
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

    /** What the system said behind this thread's last call of these (or its last {@link DeviceTerminal#open}). */
    public static String lastError() {
        return Calls.failureText(NATIVE::moltera7_last_error);
    }

    private static final Supplier<String> REASON = Terminal::lastError;

    public static Result initCom(String settings) {
        return Calls.made("Init_com", NATIVE.Init_com(settings), REASON);
    }

    public static void closeCom() {
        NATIVE.close_com();
    }

    public static Result seleExpPort(int port, char selector) {
        return Calls.made("sele_exp_port", NATIVE.sele_exp_port(port, selector), REASON);
    }

    public static Result seleCard(int cardType) {
        return Calls.made("sele_card", NATIVE.sele_card(cardType), REASON);
    }

    public static Result powerOnOff(int mode) {
        return Calls.made("power_on_off", NATIVE.power_on_off(mode), REASON);
    }

    public static Result seleArea(int area) {
        return Calls.made("sele_area", NATIVE.sele_area(area), REASON);
    }

    /** More than {@link Moltera7Library#LARGEST_CARD} bytes: IllegalArgumentException, before room is made. */
    public static Result rdIc(int cardType, int start, int length) {
        return Calls.rdIc(length, area -> NATIVE.rd_ic(cardType, start, length, area), REASON);
    }

    /** Writes the bytes from start; a 00 byte cannot be written (-6). */
    public static Result wrIc(int cardType, int start, byte[] data) {
        return Calls.made("wr_ic", NATIVE.wr_ic(cardType, start, data == null ? 0 : data.length, Calls.zeroEnded(data)), REASON);
    }

    public static Result chkPwd(int cardType, String code) {
        return Calls.made("chk_pwd", NATIVE.chk_pwd(cardType, code), REASON);
    }

    public static Result eraCmd(int cardType, int start, int count) {
        return Calls.made("era_cmd", NATIVE.era_cmd(cardType, start, count), REASON);
    }

    /**
     * The library does not say how many code bytes came: types 7, 8 and 10
     * have 2, types 9 and 11 have 3. {@link #rdPwd()} hands back all 3.
     */
    public static Result rdPwd(int cardType) {
        return Calls.rdPwd(cardType, NATIVE::rd_pwd, REASON);
    }

    public static Result rdPwd() {
        return Calls.rdPwd(null, NATIVE::rd_pwd, REASON);
    }

    public static Result wrPwd(int cardType, String code) {
        return Calls.made("wr_pwd", NATIVE.wr_pwd(cardType, code), REASON);
    }

    public static Result seleCpuCard(int slot) {
        return Calls.made("sele_cpu_card", NATIVE.sele_cpu_card(slot), REASON);
    }

    public static Result restarCpuCard() {
        return Calls.cpuAnswer("restar_cpu_card", Moltera7Library.RESET_ANSWER_SIZE, NATIVE::restar_cpu_card, REASON);
    }

    public static Result selePbocApp() {
        return Calls.cpuAnswer("sele_pboc_app", Moltera7Library.SELECT_ANSWER_SIZE, NATIVE::sele_pboc_app, REASON);
    }

    public static Result rPubData() {
        return Calls.cpuAnswer("r_pub_data", Moltera7Library.PUBLIC_DATA_SIZE, NATIVE::r_pub_data, REASON);
    }

    public static Result rcard(int readType) {
        return Calls.rcard(area -> NATIVE.Rcard(area, readType), REASON);
    }

    /**
     * Writes the track text (two tracks joined by 'a') from a copy the
     * library may change.
     */
    public static Result wcard(String tracks, int writeType) {
        return Calls.wcard(tracks, copy -> NATIVE.Wcard(copy, writeType), REASON);
    }

    public static Result readkey(String settings, int mode) {
        return Calls.readkey(area -> NATIVE.Readkey(settings, area, mode), REASON);
    }

    public static Result readkey() {
        return readkey(DEFAULT_SETTINGS, 1);
    }

    // The query in force, and the one callback the library holds: a strong
    // reference for the life of the class, so it is never collected while
    // the library may call it.
    private static volatile BooleanSupplier escape;
    private static final Moltera7Library.EscapeQuery HOOK = () -> Calls.ask(escape);

    /**
     * The function the swipe and PIN waits ask for Escape (true: pressed since
     * its previous call); null: never pressed. An exception in it ends the
     * wait as Escape does and is thrown once the call is over. Linux only.
     */
    public static void setEscapeQuery(BooleanSupplier query) {
        escape = query;
        NATIVE.moltera7_set_escape_query(query == null ? null : HOOK);
    }
}
