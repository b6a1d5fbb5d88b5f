// The C# binding through the real library against the demo terminal of
// moltera7-sim, whose pty MOLTERA7_COM1 and MOLTERA7_COM2 name (com3 must
// name a path that does not exist); terminal objects open that pty by its
// path. Prints a line per check and ends with "N passed, N failed"; the
// exit status is the number failed.
using System;
using System.Diagnostics;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Moltera7;

static class Tests
{
    // What the demo scenario holds (sim/scenarios/demo.json).
    const string Track2 = "0000111122223333=30121010000000000";
    const string Track3 = "010000111122223333=0000000000000000000030000000000000";
    static readonly byte[] Atr = { 0x3B, 0x68, 0x00, 0x00, 0x4D, 0x4F, 0x4C, 0x54, 0x45, 0x52, 0x41, 0x37, 0x90, 0x00 };

    static int passed, failed;

    static void Check(string name, Action test)
    {
        try
        {
            test();
            ++passed;
            Console.WriteLine("PASS " + name);
        }
        catch (Exception e)
        {
            ++failed;
            Console.WriteLine("FAIL " + name + ": " + e.Message);
        }
        finally
        {
            Terminal.SetEscapeQuery(null);
            Terminal.CloseCom();
        }
    }

    static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception(what);
    }

    static void Same<T>(T expected, T actual, string what)
    {
        if (!Equals(expected, actual)) throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    static string Hex(byte[] b) { return b == null ? "null" : BitConverter.ToString(b); }
    static byte[] Bytes(string hex) { return Array.ConvertAll(hex.Split(' '), h => Convert.ToByte(h, 16)); }

    static readonly string Device = Environment.GetEnvironmentVariable("MOLTERA7_COM1");

    static void Throws<E>(Action call, string what) where E : Exception
    {
        try
        {
            call();
        }
        catch (E)
        {
            return;
        }
        throw new Exception(what + " did not throw " + typeof(E).Name);
    }

    // Sets the terminal's Escape test to one that never presses Escape and
    // runs `then` on another thread once the next wait has asked it: from
    // inside that wait.
    static Thread DuringTheWait(DeviceTerminal t, Action then)
    {
        ManualResetEventSlim asked = new ManualResetEventSlim();
        t.SetEscape(() => { asked.Set(); return false; });
        Thread other = new Thread(() => { if (asked.Wait(10000)) then(); });
        other.Start();
        return other;
    }
    static string Ascii(byte[] b) { return b == null ? null : Encoding.ASCII.GetString(b); }

    static int Main()
    {
        Check("the version is the project's", () =>
        {
            Expect(Regex.IsMatch(Terminal.Version, "^[0-9]+\\.[0-9]+\\.[0-9]+$"), "version " + Terminal.Version);
            string expected = Environment.GetEnvironmentVariable("MOLTERA7_EXPECTED_VERSION");
            if (!string.IsNullOrEmpty(expected)) Same(expected, Terminal.Version, "version");
        });

        Check("the result words are the library's", () =>
        {
            Same("no card in the reader", Terminal.ResultText("rd_ic", -4), "rd_ic -4");
            Same("track 2 read, track 1 empty", Terminal.ResultText("Rcard", -41), "Rcard -41");
            Same(null, Terminal.ResultText("rd_ic", 2), "rd_ic 2");
            Same(null, Terminal.ResultText("close_com", 1), "close_com 1");
        });

        Check("a link that cannot open throws with its result", () =>
        {
            try
            {
                using (Terminal.Open("3,9600,n,8,1")) { }
                throw new Exception("Open did not throw");
            }
            catch (ResultException e)
            {
                Same(-1, e.Result.Code, "code");
                Same("Init_com: -1 the serial port cannot be opened", e.Message, "message");
            }
        });

        Check("memory card: 16 bytes read, a write read back, the code taken", () =>
        {
            using (Terminal.Open())
            {
                Expect(Terminal.SeleCard(7).Ok, "sele_card");
                Result read = Terminal.RdIc(7, 32, 16);
                Same("rd_ic: 1 every chunk read", read.ToString(), "rd_ic");
                Same("MOLTERA7 demo ca", Ascii(read.Data), "data");
                Expect(Terminal.WrIc(7, 100, Encoding.ASCII.GetBytes("from C#")).Ok, "wr_ic");
                Same("from C#", Ascii(Terminal.RdIc(7, 100, 7).Data), "read back");
                Expect(Terminal.ChkPwd(7, "1234").Ok, "chk_pwd");
                Same("12-34", Hex(Terminal.RdPwd(7).Data), "rd_pwd");
            }
        });

        Check("failed calls carry their code and words", () =>
        {
            using (Terminal.Open())
            {
                Result area = Terminal.SeleArea(9);
                Same(-6, area.Code, "code");
                Expect(!area.Ok, "ok");
                Same("area outside 0 to 8", area.Words, "words");
                Same(null, Terminal.RdIc(7, 170, 16).Data, "no data past the limit");
            }
        });

        Check("CPU card answers come back at their length", () =>
        {
            using (Terminal.Open())
            {
                Expect(Terminal.SeleCpuCard(1).Ok, "sele_cpu_card");
                Same(Hex(Atr), Hex(Terminal.RestarCpuCard().Data), "answer to reset");
                Expect(Terminal.SelePbocApp().Ok, "sele_pboc_app");
                Same("MOLTERA7 PUBLIC DATA 2024-0001\u0090\0", Encoding.GetEncoding(28591).GetString(Terminal.RPubData().Data), "public data");
            }
        });

        Check("stripe: one track and two as text", () =>
        {
            using (Terminal.Open())
            {
                Same(Track2, Terminal.Rcard(2).Text, "track 2");
                Same(Track2 + "a" + Track3, Terminal.Rcard(5).Text, "tracks 2 and 3");
            }
        });

        Check("Wcard writes a copy: the library changes the text it is given", () =>
        {
            using (Terminal.Open())
            {
                Expect(Terminal.Wcard("4711000000000000=2512a9999", 4).Ok, "Wcard");
                byte[] raw = Encoding.ASCII.GetBytes("4711000000000000=2512a9999\0");
                Same(1, Native.Wcard(raw, 4), "Native.Wcard");
                Same((byte)0x02, raw[21], "the 'a' of the raw text");  // why Terminal.Wcard copies
            }
        });

        Check("PIN pad hands back the entry", () =>
        {
            Same("Readkey: 1 entry complete", Terminal.Readkey().ToString(), "Readkey");
            Same("1234", Terminal.Readkey().Text, "keys");
        });

        Check("Escape from a C# function ends the waits", () =>
        {
            int calls = 0;
            Terminal.SetEscapeQuery(() => ++calls >= 2);  // the first question discards an earlier press
            Stopwatch clock = Stopwatch.StartNew();
            Result keys = Terminal.Readkey();
            Same(-5, keys.Code, "Readkey");
            Same("Escape was pressed during the wait", keys.Words, "words");
            calls = 0;
            Expect(Terminal.InitCom().Ok, "Init_com");
            Same(-5, Terminal.Rcard(2).Code, "Rcard");
            Expect(clock.ElapsedMilliseconds < 1000, "took " + clock.ElapsedMilliseconds + " ms");
        });

        Check("an exception in the Escape query ends the wait and is thrown after it", () =>
        {
            Terminal.SetEscapeQuery(() => { throw new InvalidOperationException("from the query"); });
            try
            {
                Terminal.Readkey();
                throw new Exception("Readkey did not throw");
            }
            catch (InvalidOperationException e)
            {
                Same("from the query", e.Message, "exception");
            }
            Terminal.SetEscapeQuery(null);
            Same("1234", Terminal.Readkey().Text, "the next entry");
        });

        Check("a terminal object serves every subsystem on its own line", () =>
        {
            using (DeviceTerminal t = DeviceTerminal.Open(Device, "9600,n,8,1"))
            {
                Expect(t.SeleCard(7).Ok, "sele_card");
                Same("MOLTERA7 demo ca", Ascii(t.RdIc(7, 32, 16).Data), "rd_ic");
                Expect(t.WrIc(7, 120, Encoding.ASCII.GetBytes("an object")).Ok, "wr_ic");
                Same("an object", Ascii(t.RdIc(7, 120, 9).Data), "read back");
                Expect(t.ChkPwd(7, "1234").Ok, "chk_pwd");
                Same("12-34", Hex(t.RdPwd(7).Data), "rd_pwd");
                Same(-6, t.SeleArea(9).Code, "sele_area 9");
                Expect(t.SeleCpuCard(1).Ok, "sele_cpu_card");
                Same(Hex(Atr), Hex(t.RestarCpuCard().Data), "answer to reset");
                Expect(t.SelePbocApp().Ok, "sele_pboc_app");
                Same(0x90, (int)t.RPubData().Data[30], "public data");
                Expect(t.SetCpuTiming().Ok, "set_cpu_timing");
                Same(Hex(Atr).Substring(0, 35), Hex(t.CpuReset(1).Data), "whole answer to reset");
                Expect(t.CpuTransmit(1, Bytes("00 A4 00 00 02 3F 01")).Ok, "SELECT 3F01");
                Result read = t.CpuTransmit(1, Bytes("00 B0 95 00 1E"));
                Same("MOLTERA7 PUBLIC DATA 2024-0001", Ascii(read.Data).Substring(0, 30), "READ BINARY");
                Same(-6, t.CpuTransmit(1, Bytes("00 B0 95 00 1E"), 4).Code, "a response past the room");
                Expect(t.Wcard("4711000000000000=2512a9999", 4).Ok, "Wcard");
                Same("4711000000000000=2512", t.Rcard(2).Text, "Rcard reads what was written");
                Same("1234", t.Readkey().Text, "Readkey");
                Expect(t.SeleExpPort(2, 'B').Ok, "sele_exp_port");
                Same("", t.SeleCard(7).Reason, "the line is the terminal's again, and no reason");
            }
        });

        Check("a failed opening throws with its result and reason", () =>
        {
            string[][] cases = {
                new[] { "/nonexistent/moltera7-object", "9600,n,8,1", "-1", "open /nonexistent/moltera7-object: No such file or directory" },
                new[] { Device, "9600,x,8,1", "-3", "settings 9600,x,8,1: the parity must be n, o or e" },
                new[] { "held", "9600,n,8,1", "-1", "locked by another program" },
            };
            foreach (string[] c in cases)
            {
                DeviceTerminal held = c[0] == "held" ? DeviceTerminal.Open(Device) : null;
                try
                {
                    DeviceTerminal.Open(c[0] == "held" ? Device : c[0], c[1]).Dispose();
                    throw new Exception(c[0] + " " + c[1] + " opened");
                }
                catch (ResultException e)
                {
                    Same("moltera7_open: " + c[2] + " " + Terminal.ResultText("Init_com", int.Parse(c[2])), e.Message, "message");
                    Expect(e.Reason.Contains(c[3]), "reason " + e.Reason);
                    Expect(e.ToString().Contains(e.Reason), "ToString shows the reason");
                }
                finally
                {
                    if (held != null) held.Dispose();
                }
            }
        });

        Check("failure reasons: the thread's for the process's terminal, the terminal's own for an object", () =>
        {
            Expect(Terminal.InitCom("3,9600,n,8,1").Reason.StartsWith("open /nonexistent/moltera7-com3: No such file"), "com3");
            using (DeviceTerminal t = DeviceTerminal.Open(Device))
            {
                Expect(t.SeleExpPort(2, 'B').Ok, "sele_exp_port");  // which leaves the line closed
                Expect(Terminal.InitCom().Ok, "the process's terminal takes the line");
                Result locked = t.SeleCard(7);
                Same(-1, locked.Code, "sele_card on a line another holds");
                Expect(locked.Reason.StartsWith("open " + Device + ": locked by another program"), "reason " + locked.Reason);
                Terminal.CloseCom();
                Same("", t.SeleCard(7).Reason, "once the line is free");
            }
        });

        Check("Escape from a C# function ends a terminal object's waits, and its exception is thrown after", () =>
        {
            using (DeviceTerminal t = DeviceTerminal.Open(Device))
            {
                int calls = 0;
                t.SetEscape(() => ++calls >= 2);  // the first question discards an earlier press
                Same(-5, t.Readkey().Code, "Readkey");
                calls = 0;
                Same(-5, t.Rcard(2).Code, "Rcard");
                t.SetEscape(() => { throw new InvalidOperationException("from the test"); });
                try
                {
                    throw new Exception("Rcard did not throw: " + t.Rcard(2));
                }
                catch (InvalidOperationException e)
                {
                    Same("from the test", e.Message, "exception");
                }
                t.SetEscape(null);
                Same("1234", t.Readkey().Text, "the next entry");
            }
        });

        Check("a cancel from another thread ends the wait; one while no wait runs is dropped", () =>
        {
            using (DeviceTerminal t = DeviceTerminal.Open(Device))
            {
                Thread canceller = DuringTheWait(t, t.Cancel);
                Same(-5, t.Rcard(2).Code, "Rcard");
                canceller.Join();
                canceller = DuringTheWait(t, t.Cancel);
                Same(-5, t.Readkey().Code, "Readkey");
                canceller.Join();
                t.SetEscape(null);
                t.Cancel();
                Expect(t.Rcard(2).Ok, "Rcard after a cancel that found no wait");
            }
        });

        Check("Dispose from another thread ends the wait and frees the terminal", () =>
        {
            DeviceTerminal t = DeviceTerminal.Open(Device);
            Thread closer = DuringTheWait(t, t.Dispose);
            Same(-5, t.Rcard(2).Code, "Rcard");
            closer.Join();
            Throws<ObjectDisposedException>(() => t.SeleCard(7), "a call after Dispose");
            t.Dispose();  // a second does nothing
            DeviceTerminal.Open(Device).Dispose();  // the line is free again
        });

        Check("a read longer than the largest card is refused before room is made", () =>
        {
            Throws<ArgumentOutOfRangeException>(() => Terminal.RdIc(12, 0, int.MaxValue), "Terminal.RdIc");
            using (DeviceTerminal t = DeviceTerminal.Open(Device))
            {
                Throws<ArgumentOutOfRangeException>(() => t.RdIc(12, 0, Native.LargestCard + 1), "DeviceTerminal.RdIc");
                Same(-6, t.RdIc(7, 0, Native.LargestCard).Code, "the largest card's length, past type 7's limit");
            }
        });

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed;
    }
}
