package moltera7;

import com.sun.jna.Callback;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import java.util.Arrays;
import java.util.function.BooleanSupplier;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * A terminal object: a terminal on the device the program names
 * (/dev/ttyUSB0, a /dev/serial/by-id/... link, rfc2217://HOST:PORT on Linux;
 * COM12 on Windows), with a link, a lock and an Escape test of its own, for
 * a try-with-resources block. Its calls are those of {@link Terminal}, run
 * one after another on this terminal and side by side with other
 * terminals'; {@link #cancel()} ends its waiting call from any thread;
 * {@link #close()} ends it too, waits for the calls on it and closes the
 * line (never from its own Escape test). A call after close throws
 * IllegalStateException.
 */
public final class DeviceTerminal implements AutoCloseable {
    public static final String DEFAULT_SETTINGS = "9600,n,8,1";
    private static final Moltera7Library NATIVE = Terminal.NATIVE;

    public final String device;
    public final String settings;
    // The handle while the terminal is open, and the calls that hold it:
    // close frees it once none does.
    private final Object state = new Object();
    private Pointer handle;
    private int users;
    // The test in force and the one callback the library holds for it,
    // alive as long as the terminal.
    private volatile BooleanSupplier escape;
    private final Callback hook = Moltera7Library.escapeTest(user -> Calls.ask(escape));

    private DeviceTerminal(Pointer handle, String device, String settings) {
        this.handle = handle;
        this.device = device;
        this.settings = settings;
    }

    /**
     * Opens the device with settings "RATE,PARITY,8,1" and shakes hands with
     * the terminal; throws {@link ResultException} with the result and the
     * reason when that fails.
     */
    public static DeviceTerminal open(String device, String settings) {
        PointerByReference opened = new PointerByReference();
        int code = NATIVE.moltera7_open(device, settings, opened);
        // The opening gives Init_com's results; why it failed is the thread's.
        if (code != 1) throw new ResultException(new Result("moltera7_open", "Init_com", code, null, null, Terminal.lastError()));
        return new DeviceTerminal(opened.getValue(), device, settings);
    }

    public static DeviceTerminal open(String device) {
        return open(device, DEFAULT_SETTINGS);
    }

    @Override
    public void close() {
        Pointer h;
        boolean interrupted = false;
        synchronized (state) {
            h = handle;
            if (h == null) return;
            handle = null;
            // A cancel is dropped when no wait runs, and a wait queued behind
            // the running call starts only later: cancel until none is left.
            while (users > 0) {
                NATIVE.moltera7_cancel(h);
                try {
                    state.wait(10);
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        }
        NATIVE.moltera7_close(h);
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** From any thread: ends the swipe or PIN wait running on this terminal as Escape does (-5); dropped when none runs. */
    public void cancel() {
        synchronized (state) {
            if (handle != null) NATIVE.moltera7_cancel(handle);
        }
    }

    /**
     * This terminal's Escape test, asked while its swipe and PIN waits run
     * (true: pressed); null: never pressed. An exception in it ends the wait
     * as Escape does and is thrown once the call is over.
     */
    public void setEscape(BooleanSupplier query) {
        on(h -> {
            escape = query;
            NATIVE.moltera7_set_escape(h, query == null ? null : hook, null);
            return null;
        });
    }

    private <T> T on(Function<Pointer, T> call) {
        Pointer h;
        synchronized (state) {
            if (handle == null) throw new IllegalStateException("the terminal is closed");
            ++users;
            h = handle;
        }
        try {
            return call.apply(h);
        } finally {
            synchronized (state) {
                --users;
                state.notifyAll();
            }
        }
    }

    private interface Body {
        Result run(Pointer handle, Supplier<String> reason);
    }

    // The call and the reason behind its result, with the handle held for both.
    private Result call(Body body) {
        return on(h -> body.run(h, () -> Calls.failureText((text, size) -> NATIVE.moltera7_terminal_error(h, text, size))));
    }

    public Result seleExpPort(int port, char selector) {
        return call((h, reason) -> Calls.made("sele_exp_port", NATIVE.moltera7_sele_exp_port(h, port, selector), reason));
    }

    public Result seleCard(int cardType) {
        return call((h, reason) -> Calls.made("sele_card", NATIVE.moltera7_sele_card(h, cardType), reason));
    }

    public Result powerOnOff(int mode) {
        return call((h, reason) -> Calls.made("power_on_off", NATIVE.moltera7_power_on_off(h, mode), reason));
    }

    public Result seleArea(int area) {
        return call((h, reason) -> Calls.made("sele_area", NATIVE.moltera7_sele_area(h, area), reason));
    }

    /** More than {@link Moltera7Library#LARGEST_CARD} bytes: IllegalArgumentException, before room is made. */
    public Result rdIc(int cardType, int start, int length) {
        return call((h, reason) -> Calls.rdIc(length, area -> NATIVE.moltera7_rd_ic(h, cardType, start, length, area), reason));
    }

    /** Writes the bytes from start; a 00 byte cannot be written (-6). */
    public Result wrIc(int cardType, int start, byte[] data) {
        return call((h, reason) -> Calls.made("wr_ic",
                NATIVE.moltera7_wr_ic(h, cardType, start, data == null ? 0 : data.length, Calls.zeroEnded(data)), reason));
    }

    public Result chkPwd(int cardType, String code) {
        return call((h, reason) -> Calls.made("chk_pwd", NATIVE.moltera7_chk_pwd(h, cardType, code), reason));
    }

    public Result eraCmd(int cardType, int start, int count) {
        return call((h, reason) -> Calls.made("era_cmd", NATIVE.moltera7_era_cmd(h, cardType, start, count), reason));
    }

    /** The code at the length of the card type: 2 bytes for types 7, 8 and 10, 3 for 9 and 11. */
    public Result rdPwd(int cardType) {
        return call((h, reason) -> Calls.rdPwd(cardType, area -> NATIVE.moltera7_rd_pwd(h, area), reason));
    }

    public Result wrPwd(int cardType, String code) {
        return call((h, reason) -> Calls.made("wr_pwd", NATIVE.moltera7_wr_pwd(h, cardType, code), reason));
    }

    public Result seleCpuCard(int slot) {
        return call((h, reason) -> Calls.made("sele_cpu_card", NATIVE.moltera7_sele_cpu_card(h, slot), reason));
    }

    public Result restarCpuCard() {
        return call((h, reason) -> Calls.cpuAnswer("restar_cpu_card", Moltera7Library.RESET_ANSWER_SIZE,
                area -> NATIVE.moltera7_restar_cpu_card(h, area), reason));
    }

    public Result selePbocApp() {
        return call((h, reason) -> Calls.cpuAnswer("sele_pboc_app", Moltera7Library.SELECT_ANSWER_SIZE,
                area -> NATIVE.moltera7_sele_pboc_app(h, area), reason));
    }

    public Result rPubData() {
        return call((h, reason) -> Calls.cpuAnswer("r_pub_data", Moltera7Library.PUBLIC_DATA_SIZE,
                area -> NATIVE.moltera7_r_pub_data(h, area), reason));
    }

    /**
     * Sends the command APDU (4 to 261 bytes) to the CPU card in slot (1 to
     * 6): data is its whole response, data and status word, when the result
     * is 1; -6 for one longer than capacity.
     */
    public Result cpuTransmit(int slot, byte[] apdu, int capacity) {
        byte[] response = new byte[Math.max(capacity, 1)];
        IntByReference length = new IntByReference();
        return call((h, reason) -> {
            int code = NATIVE.moltera7_cpu_transmit(h, slot, apdu, apdu == null ? 0 : apdu.length, response, capacity, length);
            return Calls.made("cpu_transmit", code, reason, code == 1 ? Arrays.copyOf(response, length.getValue()) : null, null);
        });
    }

    public Result cpuTransmit(int slot, byte[] apdu) {
        return cpuTransmit(slot, apdu, Moltera7Library.CPU_RESPONSE_SIZE);
    }

    /** Resets the CPU card in slot: data is its whole answer to reset, without the status word, when the result is 1. */
    public Result cpuReset(int slot) {
        byte[] atr = new byte[Moltera7Library.ATR_SIZE];
        IntByReference length = new IntByReference();
        return call((h, reason) -> {
            int code = NATIVE.moltera7_cpu_reset(h, slot, atr, atr.length, length);
            return Calls.made("cpu_reset", code, reason, code == 1 ? Arrays.copyOf(atr, length.getValue()) : null, null);
        });
    }

    /** The quiet gap that ends a CPU card's answer and the limit for its first bytes, in ms (0: the library's own). */
    public Result setCpuTiming(int answerGapMs, int firstByteMs) {
        return call((h, reason) -> Calls.made("set_cpu_timing", NATIVE.moltera7_set_cpu_timing(h, answerGapMs, firstByteMs), reason));
    }

    public Result rcard(int readType) {
        return call((h, reason) -> Calls.rcard(area -> NATIVE.moltera7_rcard(h, area, readType), reason));
    }

    /** Writes the track text (two tracks joined by 'a') from a copy the library may change. */
    public Result wcard(String tracks, int writeType) {
        return call((h, reason) -> Calls.wcard(tracks, copy -> NATIVE.moltera7_wcard(h, copy, writeType), reason));
    }

    /** The PIN pad, on this terminal's own line whatever port digit settings begins with. */
    public Result readkey(String settings, int mode) {
        return call((h, reason) -> Calls.readkey(area -> NATIVE.moltera7_readkey(h, settings, area, mode), reason));
    }

    /** The PIN pad at the terminal's own rate and parity. */
    public Result readkey(int mode) {
        return readkey("1," + settings, mode);
    }

    public Result readkey() {
        return readkey(1);
    }
}
