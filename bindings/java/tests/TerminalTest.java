// The Java binding through the real library against the demo terminal of
// moltera7-sim, whose pty MOLTERA7_COM1 and MOLTERA7_COM2 name (com3 must
// name a path that does not exist); terminal objects open that pty by its
// path. Prints a line per check and ends with "N passed, N failed"; the
// exit status is the number failed.
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import moltera7.DeviceTerminal;
import moltera7.Moltera7Library;
import moltera7.Result;
import moltera7.ResultException;
import moltera7.Terminal;

public final class TerminalTest {
    // What the demo scenario holds (sim/scenarios/demo.json).
    static final String TRACK_2 = "0000111122223333=30121010000000000";
    static final String TRACK_3 = "010000111122223333=0000000000000000000030000000000000";

    static int passed, failed;

    interface Body {
        void run() throws Exception;
    }

    static void check(String name, Body body) {
        try {
            body.run();
            ++passed;
            System.out.println("PASS " + name);
        } catch (Throwable t) {
            ++failed;
            System.out.println("FAIL " + name + ": " + t);
        } finally {
            Terminal.setEscapeQuery(null);
            Terminal.closeCom();
        }
    }

    static void expect(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static void same(Object expected, Object actual, String what) {
        if (!Objects.equals(expected, actual)) throw new AssertionError(what + ": expected " + expected + ", got " + actual);
    }

    static String hex(byte[] b) {
        if (b == null) return null;
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02X", x));
        return s.toString();
    }

    static String text(byte[] b) {
        return b == null ? null : new String(b, StandardCharsets.ISO_8859_1);
    }

    static byte[] bytes(String hex) {
        String[] parts = hex.split(" ");
        byte[] b = new byte[parts.length];
        for (int i = 0; i < parts.length; ++i) b[i] = (byte) Integer.parseInt(parts[i], 16);
        return b;
    }

    static final String DEVICE = System.getenv("MOLTERA7_COM1");

    static void throwsOf(Class<? extends Throwable> kind, Body body, String what) throws Exception {
        try {
            body.run();
        } catch (Throwable t) {
            if (kind.isInstance(t)) return;
            throw t;
        }
        throw new AssertionError(what + " did not throw " + kind.getSimpleName());
    }

    // Sets the terminal's Escape test to one that never presses Escape and
    // runs `then` on another thread once the next wait has asked it: from
    // inside that wait.
    static Thread duringTheWait(DeviceTerminal t, Runnable then) {
        CountDownLatch asked = new CountDownLatch(1);
        t.setEscape(() -> {
            asked.countDown();
            return false;
        });
        Thread other = new Thread(() -> {
            try {
                if (asked.await(10, TimeUnit.SECONDS)) then.run();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        other.start();
        return other;
    }

    public static void main(String[] args) {
        check("the version is the project's", () -> {
            expect(Terminal.version().matches("[0-9]+\\.[0-9]+\\.[0-9]+"), "version " + Terminal.version());
            String expected = System.getenv("MOLTERA7_EXPECTED_VERSION");
            if (expected != null && !expected.isEmpty()) same(expected, Terminal.version(), "version");
        });

        check("the result words are the library's", () -> {
            same("no card in the reader", Terminal.resultText("rd_ic", -4), "rd_ic -4");
            same("track 2 read, track 1 empty", Terminal.resultText("Rcard", -41), "Rcard -41");
            same(null, Terminal.resultText("rd_ic", 2), "rd_ic 2");
            same(null, Terminal.resultText("close_com", 1), "close_com 1");
        });

        check("a link that cannot open throws with its result", () -> {
            try (Terminal.Link link = Terminal.open("3,9600,n,8,1")) {
                throw new AssertionError("open did not throw");
            } catch (ResultException e) {
                same(-1, e.result.code, "code");
                same("Init_com: -1 the serial port cannot be opened", e.getMessage(), "message");
            }
        });

        check("memory card: 16 bytes read, a write read back, the code taken", () -> {
            try (Terminal.Link link = Terminal.open()) {
                expect(Terminal.seleCard(7).ok(), "sele_card");
                Result read = Terminal.rdIc(7, 32, 16);
                same("rd_ic: 1 every chunk read", read.toString(), "rd_ic");
                same("MOLTERA7 demo ca", text(read.data), "data");
                expect(Terminal.wrIc(7, 100, "from Java".getBytes(StandardCharsets.US_ASCII)).ok(), "wr_ic");
                same("from Java", text(Terminal.rdIc(7, 100, 9).data), "read back");
                expect(Terminal.chkPwd(7, "1234").ok(), "chk_pwd");
                same("1234", hex(Terminal.rdPwd(7).data), "rd_pwd");
            }
        });

        check("failed calls carry their code and words", () -> {
            try (Terminal.Link link = Terminal.open()) {
                Result area = Terminal.seleArea(9);
                same(-6, area.code, "code");
                expect(!area.ok(), "ok");
                same("area outside 0 to 8", area.words, "words");
                same(null, Terminal.rdIc(7, 170, 16).data, "no data past the limit");
            }
        });

        check("CPU card answers come back at their length", () -> {
            try (Terminal.Link link = Terminal.open()) {
                expect(Terminal.seleCpuCard(1).ok(), "sele_cpu_card");
                same("3B6800004D4F4C54455241379000", hex(Terminal.restarCpuCard().data), "answer to reset");
                expect(Terminal.selePbocApp().ok(), "sele_pboc_app");
                same("MOLTERA7 PUBLIC DATA 2024-0001\u0090\0", text(Terminal.rPubData().data), "public data");
            }
        });

        check("stripe: one track and two as text", () -> {
            try (Terminal.Link link = Terminal.open()) {
                same(TRACK_2, Terminal.rcard(2).text, "track 2");
                same(TRACK_2 + "a" + TRACK_3, Terminal.rcard(5).text, "tracks 2 and 3");
            }
        });

        check("Wcard writes a copy: the library changes the text it is given", () -> {
            try (Terminal.Link link = Terminal.open()) {
                expect(Terminal.wcard("4711000000000000=2512a9999", 4).ok(), "Wcard");
                byte[] raw = "4711000000000000=2512a9999\0".getBytes(StandardCharsets.US_ASCII);
                same(1, Terminal.NATIVE.Wcard(raw, 4), "NATIVE.Wcard");
                same((byte) 0x02, raw[21], "the 'a' of the raw text");  // why Terminal.wcard copies
            }
        });

        check("PIN pad hands back the entry", () -> {
            same("Readkey: 1 entry complete", Terminal.readkey().toString(), "Readkey");
            same("1234", Terminal.readkey().text, "keys");
        });

        check("Escape from a Java function ends the waits", () -> {
            int[] calls = {0};
            Terminal.setEscapeQuery(() -> ++calls[0] >= 2);  // the first question discards an earlier press
            long begun = System.nanoTime();
            Result keys = Terminal.readkey();
            same(-5, keys.code, "Readkey");
            same("Escape was pressed during the wait", keys.words, "words");
            calls[0] = 0;
            expect(Terminal.initCom(Terminal.DEFAULT_SETTINGS).ok(), "Init_com");
            same(-5, Terminal.rcard(2).code, "Rcard");
            long ms = (System.nanoTime() - begun) / 1000000;
            expect(ms < 1000, "took " + ms + " ms");
        });

        check("an exception in the Escape query ends the wait and is thrown after it", () -> {
            Terminal.setEscapeQuery(() -> {
                throw new IllegalStateException("from the query");
            });
            try {
                Terminal.readkey();
                throw new AssertionError("readkey did not throw");
            } catch (IllegalStateException e) {
                same("from the query", e.getMessage(), "exception");
            }
            Terminal.setEscapeQuery(null);
            same("1234", Terminal.readkey().text, "the next entry");
        });

        check("a terminal object serves every subsystem on its own line", () -> {
            try (DeviceTerminal t = DeviceTerminal.open(DEVICE, "9600,n,8,1")) {
                expect(t.seleCard(7).ok(), "sele_card");
                same("MOLTERA7 demo ca", text(t.rdIc(7, 32, 16).data), "rd_ic");
                expect(t.wrIc(7, 120, "an object".getBytes(StandardCharsets.US_ASCII)).ok(), "wr_ic");
                same("an object", text(t.rdIc(7, 120, 9).data), "read back");
                expect(t.chkPwd(7, "1234").ok(), "chk_pwd");
                same("1234", hex(t.rdPwd(7).data), "rd_pwd");
                same(-6, t.seleArea(9).code, "sele_area 9");
                expect(t.seleCpuCard(1).ok(), "sele_cpu_card");
                same("3B6800004D4F4C54455241379000", hex(t.restarCpuCard().data), "answer to reset");
                expect(t.selePbocApp().ok(), "sele_pboc_app");
                same("MOLTERA7 PUBLIC DATA 2024-0001\u0090\0", text(t.rPubData().data), "public data");
                expect(t.setCpuTiming(0, 0).ok(), "set_cpu_timing");
                same("3B6800004D4F4C5445524137", hex(t.cpuReset(1).data), "whole answer to reset");
                expect(t.cpuTransmit(1, bytes("00 A4 00 00 02 3F 01")).ok(), "SELECT 3F01");
                same("MOLTERA7 PUBLIC DATA 2024-0001\u0090\0", text(t.cpuTransmit(1, bytes("00 B0 95 00 1E")).data), "READ BINARY");
                same(-6, t.cpuTransmit(1, bytes("00 B0 95 00 1E"), 4).code, "a response past the room");
                expect(t.wcard("4711000000000000=2512a9999", 4).ok(), "Wcard");
                same("4711000000000000=2512", t.rcard(2).text, "Rcard reads what was written");
                same("1234", t.readkey().text, "Readkey");
                expect(t.seleExpPort(2, 'B').ok(), "sele_exp_port");
                same("", t.seleCard(7).reason, "the line is the terminal's again, and no reason");
            }
        });

        check("a failed opening throws with its result and reason", () -> {
            String[][] cases = {
                {"/nonexistent/moltera7-object", "9600,n,8,1", "-1", "open /nonexistent/moltera7-object: No such file or directory"},
                {DEVICE, "9600,x,8,1", "-3", "settings 9600,x,8,1: the parity must be n, o or e"},
                {"held", "9600,n,8,1", "-1", "locked by another program"},
            };
            for (String[] c : cases) {
                DeviceTerminal held = c[0].equals("held") ? DeviceTerminal.open(DEVICE) : null;
                try (DeviceTerminal t = DeviceTerminal.open(c[0].equals("held") ? DEVICE : c[0], c[1])) {
                    throw new AssertionError(c[0] + " " + c[1] + " opened");
                } catch (ResultException e) {
                    int code = Integer.parseInt(c[2]);
                    same("moltera7_open: " + code + " " + Terminal.resultText("Init_com", code), e.getMessage(), "message");
                    expect(e.reason.contains(c[3]), "reason " + e.reason);
                    expect(e.toString().contains(e.reason), "toString shows the reason");
                } finally {
                    if (held != null) held.close();
                }
            }
        });

        check("failure reasons: the thread's for the process's terminal, the terminal's own for an object", () -> {
            expect(Terminal.initCom("3,9600,n,8,1").reason.startsWith("open /nonexistent/moltera7-com3: No such file"), "com3");
            try (DeviceTerminal t = DeviceTerminal.open(DEVICE)) {
                expect(t.seleExpPort(2, 'B').ok(), "sele_exp_port");  // which leaves the line closed
                expect(Terminal.initCom(Terminal.DEFAULT_SETTINGS).ok(), "the process's terminal takes the line");
                Result locked = t.seleCard(7);
                same(-1, locked.code, "sele_card on a line another holds");
                expect(locked.reason.startsWith("open " + DEVICE + ": locked by another program"), "reason " + locked.reason);
                Terminal.closeCom();
                same("", t.seleCard(7).reason, "once the line is free");
            }
        });

        check("Escape from a Java function ends a terminal object's waits, and its exception is thrown after", () -> {
            try (DeviceTerminal t = DeviceTerminal.open(DEVICE)) {
                int[] calls = {0};
                t.setEscape(() -> ++calls[0] >= 2);  // the first question discards an earlier press
                same(-5, t.readkey().code, "readkey");
                calls[0] = 0;
                same(-5, t.rcard(2).code, "rcard");
                t.setEscape(() -> {
                    throw new IllegalStateException("from the test");
                });
                try {
                    throw new AssertionError("rcard did not throw: " + t.rcard(2));
                } catch (IllegalStateException e) {
                    same("from the test", e.getMessage(), "exception");
                }
                t.setEscape(null);
                same("1234", t.readkey().text, "the next entry");
            }
        });

        check("a cancel from another thread ends the wait; one while no wait runs is dropped", () -> {
            try (DeviceTerminal t = DeviceTerminal.open(DEVICE)) {
                Thread canceller = duringTheWait(t, t::cancel);
                same(-5, t.rcard(2).code, "rcard");
                canceller.join();
                canceller = duringTheWait(t, t::cancel);
                same(-5, t.readkey().code, "readkey");
                canceller.join();
                t.setEscape(null);
                t.cancel();
                expect(t.rcard(2).ok(), "rcard after a cancel that found no wait");
            }
        });

        check("close from another thread ends the wait and frees the terminal", () -> {
            DeviceTerminal t = DeviceTerminal.open(DEVICE);
            Thread closer = duringTheWait(t, t::close);
            same(-5, t.rcard(2).code, "rcard");
            closer.join();
            throwsOf(IllegalStateException.class, () -> t.seleCard(7), "a call after close");
            t.close();  // a second does nothing
            DeviceTerminal.open(DEVICE).close();  // the line is free again
        });

        check("a read longer than the largest card is refused before room is made", () -> {
            throwsOf(IllegalArgumentException.class, () -> Terminal.rdIc(12, 0, Integer.MAX_VALUE), "Terminal.rdIc");
            try (DeviceTerminal t = DeviceTerminal.open(DEVICE)) {
                throwsOf(IllegalArgumentException.class, () -> t.rdIc(12, 0, Moltera7Library.LARGEST_CARD + 1), "DeviceTerminal.rdIc");
                same(-6, t.rdIc(7, 0, Moltera7Library.LARGEST_CARD).code, "the largest card's length, past type 7's limit");
            }
        });

        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed);
    }
}
