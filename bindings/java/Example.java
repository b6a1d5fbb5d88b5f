// Opens the terminal on the device named on the command line, reads 16
// bytes of a memory card, checks a security code typed without echo, and
// reads a CPU card's public data.
//   javac -cp /usr/share/java/jna.jar:moltera7.jar Example.java
//   java -cp /usr/share/java/jna.jar:moltera7.jar:. Example /dev/pts/N
import java.io.BufferedReader;
import java.io.Console;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import moltera7.DeviceTerminal;
import moltera7.Result;
import moltera7.ResultException;

public final class Example {
    static final int CARD_TYPE = 7;  // the demo card: memory from address 32, a code of 2 bytes

    static String askCode() throws Exception {
        Console console = System.console();
        if (console != null) return new String(console.readPassword("Security code: "));  // no echo
        return new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: Example DEVICE");
            System.exit(2);
        }
        Result memory, code, pub;
        try (DeviceTerminal terminal = DeviceTerminal.open(args[0], "9600,n,8,1")) {
            System.out.println(terminal.seleCard(CARD_TYPE));
            memory = terminal.rdIc(CARD_TYPE, 32, 16);
            System.out.println(memory + " " + (memory.ok() ? new String(memory.data, StandardCharsets.US_ASCII) : ""));
            code = terminal.chkPwd(CARD_TYPE, askCode());
            System.out.println(code);
            System.out.println(terminal.seleCpuCard(1));
            System.out.println(terminal.selePbocApp());
            pub = terminal.rPubData();
            StringBuilder hex = new StringBuilder();
            if (pub.ok()) for (byte b : pub.data) hex.append(String.format("%02X ", b));
            System.out.println(pub + " " + hex);
        } catch (ResultException e) {
            System.err.println(e);  // the result and the system's reason, e.g. "open /dev/ttyUSB0: Permission denied"
            System.exit(1);
            return;
        }
        System.exit(memory.ok() && code.ok() && pub.ok() ? 0 : 1);
    }
}
