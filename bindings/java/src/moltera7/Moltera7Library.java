package moltera7;

import com.sun.jna.Callback;
import com.sun.jna.IntegerType;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import com.sun.jna.win32.StdCallLibrary;
import java.util.HashMap;
import java.util.Map;

/**
 * The exports of libmoltera7 (MOLTERA7.dll on Windows: the 32-bit DLL for a
 * 32-bit JVM, the 64-bit one for a 64-bit JVM) as JNA declares them. Texts the library only reads are Strings, which
 * JNA copies for the call; every area it writes into is a byte[], copied in
 * and back out, so nothing the JVM holds immutable is ever written.
 */
public interface Moltera7Library extends Library {
    int Init_com(String settings);
    void close_com();
    int sele_exp_port(int port, int selector);

    int sele_card(int cardType);
    int power_on_off(int mode);
    int sele_area(int area);
    int rd_ic(int cardType, int start, int length, byte[] destination);
    int wr_ic(int cardType, int start, int length, byte[] data);
    int chk_pwd(int cardType, String codeText);
    int era_cmd(int cardType, int start, int count);
    int rd_pwd(byte[] destination);
    int wr_pwd(int cardType, String codeText);

    int sele_cpu_card(int slot);
    int restar_cpu_card(byte[] destination);
    int sele_pboc_app(byte[] destination);
    int r_pub_data(byte[] destination);

    int Rcard(byte[] buffer, int readType);
    /** Changes the first 'a' of its text in place: give it a copy. */
    int Wcard(byte[] tracks, int writeType);
    int Readkey(String settings, byte[] destination, int mode);

    /** Constant texts of the library: JNA copies them and frees nothing. */
    String moltera7_version();
    String moltera7_result_text(String function, int result);

    /** The calling thread's failure record: what the system said behind its last call. */
    SizeT moltera7_last_error(byte[] text, SizeT size);

    /** Linux only: the Windows DLL reads the keyboard itself. */
    interface EscapeQuery extends Callback {
        int invoke();
    }
    void moltera7_set_escape_query(EscapeQuery query);

    // Terminal objects: the Pointer is the library's own, never looked into.
    int moltera7_open(String device, String settings, PointerByReference terminal);
    void moltera7_close(Pointer terminal);
    int moltera7_sele_card(Pointer terminal, int cardType);
    int moltera7_power_on_off(Pointer terminal, int mode);
    int moltera7_sele_area(Pointer terminal, int area);
    int moltera7_rd_ic(Pointer terminal, int cardType, int start, int length, byte[] destination);
    int moltera7_wr_ic(Pointer terminal, int cardType, int start, int length, byte[] data);
    int moltera7_chk_pwd(Pointer terminal, int cardType, String codeText);
    int moltera7_rd_pwd(Pointer terminal, byte[] destination);
    int moltera7_wr_pwd(Pointer terminal, int cardType, String codeText);
    int moltera7_era_cmd(Pointer terminal, int cardType, int start, int count);
    int moltera7_sele_cpu_card(Pointer terminal, int slot);
    int moltera7_restar_cpu_card(Pointer terminal, byte[] destination);
    int moltera7_sele_pboc_app(Pointer terminal, byte[] destination);
    int moltera7_r_pub_data(Pointer terminal, byte[] destination);
    int moltera7_rcard(Pointer terminal, byte[] buffer, int readType);
    int moltera7_wcard(Pointer terminal, byte[] tracks, int writeType);
    int moltera7_readkey(Pointer terminal, String settings, byte[] destination, int mode);
    int moltera7_sele_exp_port(Pointer terminal, int port, int selector);
    SizeT moltera7_terminal_error(Pointer terminal, byte[] text, SizeT size);

    /**
     * A terminal object's Escape test, called as the library's own functions
     * are: the C convention on Linux, __stdcall on Windows ({@link #escapeTest}
     * makes the one of the platform).
     */
    interface EscapeTest extends Callback {
        int invoke(Pointer user);
    }
    interface StdCallEscapeTest extends StdCallLibrary.StdCallCallback {
        int invoke(Pointer user);
    }
    static Callback escapeTest(EscapeTest test) {
        if (!Platform.isWindows()) return test;
        StdCallEscapeTest stdcall = test::invoke;
        return stdcall;
    }
    /** query: from {@link #escapeTest}, or null. */
    void moltera7_set_escape(Pointer terminal, Callback query, Pointer user);
    void moltera7_cancel(Pointer terminal);
    int moltera7_cpu_transmit(Pointer terminal, int slot, byte[] apdu, int length, byte[] response, int capacity,
                              IntByReference responseLength);
    int moltera7_cpu_reset(Pointer terminal, int slot, byte[] atr, int capacity, IntByReference atrLength);
    int moltera7_set_cpu_timing(Pointer terminal, int answerGapMs, int firstByteMs);

    /** size_t, of the platform's width. */
    final class SizeT extends IntegerType {
        private static final long serialVersionUID = 1L;

        public SizeT() {
            this(0);
        }

        public SizeT(long value) {
            super(Native.SIZE_T_SIZE, value, true);
        }
    }

    /** The same exports called as __stdcall, as the DLL exports them. */
    interface Windows extends Moltera7Library, StdCallLibrary {}

    // Destination sizes (moltera7.h).
    int CODE_SIZE = 3, RESET_ANSWER_SIZE = 21, SELECT_ANSWER_SIZE = 301, PUBLIC_DATA_SIZE = 34;
    int TRACK_TEXT_SIZE = 299, KEY_ENTRY_SIZE = 128, ATR_SIZE = 33;
    /** A short APDU's whole response: 256 data bytes and the status word. */
    int CPU_RESPONSE_SIZE = 258;
    /** Bytes of the largest memory card (type 6): no read asks for more. */
    int LARGEST_CARD = 8192;

    /**
     * Loads the library named by MOLTERA7_LIBRARY (a path), else MOLTERA7 on
     * Windows and moltera7 elsewhere, looked up as JNA does (jna.library.path,
     * then the system's loader).
     */
    static Moltera7Library load() {
        Map<String, Object> options = new HashMap<>();
        options.put(Library.OPTION_STRING_ENCODING, "ISO-8859-1");  // 8-bit texts, byte for byte
        String named = System.getenv("MOLTERA7_LIBRARY");
        boolean windows = Platform.isWindows();
        String name = named != null && !named.isEmpty() ? named : windows ? "MOLTERA7" : "moltera7";
        return windows ? Native.load(name, Windows.class, options) : Native.load(name, Moltera7Library.class, options);
    }
}
