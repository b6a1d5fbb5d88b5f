// Opens the link, reads 16 bytes of a memory card, checks a security code
// typed without echo, and reads a CPU card's public data.
//   javac -cp /usr/share/java/jna.jar:moltera7.jar Example.java
//   MOLTERA7_COM1=/dev/pts/N java -cp /usr/share/java/jna.jar:moltera7.jar:. Example
import java.io.BufferedReader;
import java.io.Console;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import moltera7.Result;
import moltera7.Terminal;

public final class Example {
    static final int CARD_TYPE = 7;  // the demo card: memory from address 32, a code of 2 bytes

    static String askCode() throws Exception {
        Console console = System.console();
        if (console != null) return new String(console.readPassword("Security code: "));  // no echo
        return new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
    }

    public static void main(String[] args) throws Exception {
        Result memory, code, pub;
        try (Terminal.Link link = Terminal.open("1,9600,n,8,1")) {
            System.out.println(Terminal.seleCard(CARD_TYPE));
            memory = Terminal.rdIc(CARD_TYPE, 32, 16);
            System.out.println(memory + " " + (memory.ok() ? new String(memory.data, StandardCharsets.US_ASCII) : ""));
            code = Terminal.chkPwd(CARD_TYPE, askCode());
            System.out.println(code);
            System.out.println(Terminal.seleCpuCard(1));
            System.out.println(Terminal.selePbocApp());
            pub = Terminal.rPubData();
            StringBuilder hex = new StringBuilder();
            if (pub.ok()) for (byte b : pub.data) hex.append(String.format("%02X ", b));
            System.out.println(pub + " " + hex);
        }
        System.exit(memory.ok() && code.ok() && pub.ok() ? 0 : 1);
    }
}
