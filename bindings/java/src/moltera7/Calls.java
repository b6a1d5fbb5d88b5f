package moltera7;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;

/**
 * What the process's {@link Terminal} and a {@link DeviceTerminal} share: the
 * areas and the cuts of what was read, the reasons, the Escape test from Java.
 */
final class Calls {
    private Calls() {}

    /** A call that writes into the area it is given. */
    interface Into {
        int call(byte[] area);
    }

    /** A failure record: copies its line into text and returns the whole length. */
    interface Record {
        Moltera7Library.SizeT copy(byte[] text, Moltera7Library.SizeT size);
    }

    static Result made(String function, int code, Supplier<String> reason, byte[] data, String text) {
        return new Result(function, function, code, data, text, code == 1 ? "" : reason.get());
    }

    static Result made(String function, int code, Supplier<String> reason) {
        return made(function, code, reason, null, null);
    }

    /** A failure record's whole line, however long it is. */
    static String failureText(Record record) {
        for (int room = 256;;) {
            byte[] area = new byte[room];
            int length = record.copy(area, new Moltera7Library.SizeT(room)).intValue();
            if (length < room) return textOf(area);
            room = length + 1;
        }
    }

    /** More than the largest card holds is no read of any card: refused before room is made. */
    static Result rdIc(int length, Into call, Supplier<String> reason) {
        if (length > Moltera7Library.LARGEST_CARD)
            throw new IllegalArgumentException("length " + length + ": no card holds more than " + Moltera7Library.LARGEST_CARD + " bytes");
        byte[] area = new byte[Math.max(length, 1)];
        int code = call.call(area);
        return made("rd_ic", code, reason, code == 1 ? Arrays.copyOf(area, length) : null, null);
    }

    /** The bytes and the 00 after them; null stays null (-6, as in C). */
    static byte[] zeroEnded(byte[] data) {
        return data == null ? null : Arrays.copyOf(data, data.length + 1);
    }

    /**
     * The library does not say how many code bytes came: types 7, 8 and 10
     * have 2, types 9 and 11 have 3; without a type (null) all 3 come back.
     */
    static Result rdPwd(Integer cardType, Into call, Supplier<String> reason) {
        int length = cardType == null ? Moltera7Library.CODE_SIZE : cardType == 7 || cardType == 8 || cardType == 10 ? 2 : 3;
        byte[] area = new byte[Moltera7Library.CODE_SIZE];
        int code = call.call(area);
        return made("rd_pwd", code, reason, code == 1 ? Arrays.copyOf(area, length) : null, null);
    }

    // The answer stands up to the first 90 after its first byte, then 90 00,
    // in an area that was cleared; or it is the bare 90 00.
    static Result cpuAnswer(String function, int size, Into call, Supplier<String> reason) {
        byte[] area = new byte[size];
        int code = call.call(area);
        if (code != 1) return made(function, code, reason);
        int length = area[0] == (byte) 0x90 && area[1] == 0 ? 2 : 0;
        for (int i = 1; i + 1 < area.length; ++i) {
            if (area[i] == (byte) 0x90) {
                length = i + 2;
                break;
            }
        }
        return made(function, code, reason, Arrays.copyOf(area, length), null);
    }

    static Result rcard(Into call, Supplier<String> reason) {
        byte[] area = new byte[Moltera7Library.TRACK_TEXT_SIZE];
        int code = await(() -> call.call(area));
        String text = textOf(area);
        return made("Rcard", code, reason, null, text.isEmpty() ? null : text);
    }

    /** Writes the track text (two tracks joined by 'a') from a copy the library may change. */
    static Result wcard(String tracks, Into call, Supplier<String> reason) {
        byte[] copy = tracks == null ? null : zeroEnded(tracks.getBytes(StandardCharsets.ISO_8859_1));
        return made("Wcard", await(() -> call.call(copy)), reason);
    }

    static Result readkey(Into call, Supplier<String> reason) {
        byte[] area = new byte[Moltera7Library.KEY_ENTRY_SIZE];
        int code = await(() -> call.call(area));
        return made("Readkey", code, reason, null, code == 1 ? textOf(area) : null);
    }

    private static final ThreadLocal<Throwable> escapeError = new ThreadLocal<>();

    static int ask(BooleanSupplier query) {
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

    static String textOf(byte[] area) {
        int end = 0;
        while (end < area.length && area[end] != 0) ++end;
        return new String(area, 0, end, StandardCharsets.ISO_8859_1);
    }
}
