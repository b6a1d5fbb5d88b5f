package moltera7;

import com.sun.jna.Callback;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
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

    /** Linux only: the Windows DLL reads the keyboard itself. */
    interface EscapeQuery extends Callback {
        int invoke();
    }
    void moltera7_set_escape_query(EscapeQuery query);

    /** The same exports called as __stdcall, as the DLL exports them. */
    interface Windows extends Moltera7Library, StdCallLibrary {}

    // Destination sizes (moltera7.h).
    int CODE_SIZE = 3, RESET_ANSWER_SIZE = 21, SELECT_ANSWER_SIZE = 301, PUBLIC_DATA_SIZE = 34;
    int TRACK_TEXT_SIZE = 299, KEY_ENTRY_SIZE = 128;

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
