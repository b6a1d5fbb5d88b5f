// The MOLTERA7 card terminal from C#: P/Invoke over MOLTERA7.dll (Windows:
// the 32-bit DLL for an x86 host, the 64-bit one for x64, which has one
// calling convention and ignores the declared stdcall) and libmoltera7.so (Linux with mono, whose
// Moltera7.dll.config maps the name "MOLTERA7" to the library's file).
//
// Native holds the exports as the library declares them. DeviceTerminal is a
// terminal object (moltera7_open) on the device the host names, over a
// SafeHandle: a call per export that takes and returns .NET types and hands
// back a Result with the code, its words from the library's own table, the
// operating system's reason behind a failure and what was read; its own
// Escape test, Cancel from any thread, and Dispose. Terminal is the
// library's one terminal of the process, on the port its settings text
// names, with the same calls as static methods: the IDisposable that
// Terminal.Open returns closes that link again.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Moltera7
{
    public static class Native
    {
        public const string Library = "MOLTERA7";

        // Winapi is __stdcall on Windows, as the DLL exports them, and the
        // platform's C convention everywhere else.
        const CallingConvention Convention = CallingConvention.Winapi;

        // Texts the library only reads go as strings (a copy the marshaller
        // makes). Areas it writes into are byte arrays, pinned for the call:
        // never a string, which .NET holds immutable.
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int Init_com(string settings);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void close_com();
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int sele_exp_port(int port, int selector);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int sele_card(int cardType);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int power_on_off(int mode);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int sele_area(int area);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int rd_ic(int cardType, int start, int length, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int wr_ic(int cardType, int start, int length, [In] byte[] data);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int chk_pwd(int cardType, string codeText);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int era_cmd(int cardType, int start, int count);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int rd_pwd([Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int wr_pwd(int cardType, string codeText);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int sele_cpu_card(int slot);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int restar_cpu_card([Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int sele_pboc_app([Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int r_pub_data([Out] byte[] destination);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Rcard([Out] byte[] buffer, int readType);
        // Changes the first 'a' of its text in place: give it a copy.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Wcard([In, Out] byte[] tracks, int writeType);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int Readkey(string settings, [Out] byte[] destination, int mode);

        // Constant texts: IntPtr, because a string return would have the
        // marshaller free memory the library owns.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr moltera7_version();
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern IntPtr moltera7_result_text(string function, int result);

        // The calling thread's failure record: what the system said behind
        // its last call.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern UIntPtr moltera7_last_error([Out] byte[] text, UIntPtr size);

        // Linux only: the Windows DLL reads the keyboard itself.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int EscapeQuery();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void moltera7_set_escape_query(EscapeQuery query);

        // Terminal objects. The handle is counted for each call, so it is
        // never freed while a call holds it.
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int moltera7_open(string device, string settings, out TerminalHandle terminal);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void moltera7_close(IntPtr terminal);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_sele_card(TerminalHandle terminal, int cardType);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_power_on_off(TerminalHandle terminal, int mode);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_sele_area(TerminalHandle terminal, int area);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_rd_ic(TerminalHandle terminal, int cardType, int start, int length, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_wr_ic(TerminalHandle terminal, int cardType, int start, int length, [In] byte[] data);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int moltera7_chk_pwd(TerminalHandle terminal, int cardType, string codeText);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_rd_pwd(TerminalHandle terminal, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int moltera7_wr_pwd(TerminalHandle terminal, int cardType, string codeText);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_era_cmd(TerminalHandle terminal, int cardType, int start, int count);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_sele_cpu_card(TerminalHandle terminal, int slot);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_restar_cpu_card(TerminalHandle terminal, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_sele_pboc_app(TerminalHandle terminal, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_r_pub_data(TerminalHandle terminal, [Out] byte[] destination);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_rcard(TerminalHandle terminal, [Out] byte[] buffer, int readType);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_wcard(TerminalHandle terminal, [In, Out] byte[] tracks, int writeType);
        [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern int moltera7_readkey(TerminalHandle terminal, string settings, [Out] byte[] destination, int mode);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_sele_exp_port(TerminalHandle terminal, int port, int selector);
        // A raw pointer, asked while the call it explains still holds the handle.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern UIntPtr moltera7_terminal_error(IntPtr terminal, [Out] byte[] text, UIntPtr size);
        // Called as the library's own functions are: __stdcall on Windows.
        [UnmanagedFunctionPointer(Convention)]
        public delegate int EscapeTest(IntPtr user);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void moltera7_set_escape(TerminalHandle terminal, EscapeTest query, IntPtr user);
        // A raw pointer: a cancel may still come while Dispose waits for the
        // last call (TerminalHandle.Cancel).
        [DllImport(Library, CallingConvention = Convention)]
        public static extern void moltera7_cancel(IntPtr terminal);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_cpu_transmit(TerminalHandle terminal, int slot, [In] byte[] apdu, int length,
                                                       [Out] byte[] response, int capacity, out int responseLength);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_cpu_reset(TerminalHandle terminal, int slot, [Out] byte[] atr, int capacity, out int atrLength);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int moltera7_set_cpu_timing(TerminalHandle terminal, int answerGapMs, int firstByteMs);

        // Destination sizes (moltera7.h).
        public const int CodeSize = 3, ResetAnswerSize = 21, SelectAnswerSize = 301, PublicDataSize = 34;
        public const int TrackTextSize = 299, KeyEntrySize = 128, AtrSize = 33;
        // A short APDU's whole response: 256 data bytes and the status word.
        public const int CpuResponseSize = 258;
        // Bytes of the largest memory card (type 6): no read asks for more.
        public const int LargestCard = 8192;
    }

    /// <summary>A terminal object of the library, closed (moltera7_close) once
    /// it is disposed and no call holds it any more.</summary>
    public sealed class TerminalHandle : SafeHandle
    {
        readonly object gate = new object();
        readonly ManualResetEventSlim released = new ManualResetEventSlim();

        public TerminalHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        /// <summary>From any thread, also after Dispose while calls still hold
        /// the handle: the object is freed under the same lock.</summary>
        internal void Cancel()
        {
            lock (gate)
                if (!IsInvalid && !released.IsSet) Native.moltera7_cancel(handle);
        }

        internal bool WaitReleased(int ms) { return released.Wait(ms); }

        protected override bool ReleaseHandle()
        {
            lock (gate)
            {
                Native.moltera7_close(handle);
                released.Set();
            }
            return true;
        }
    }

    /// <summary>What one call gave: the code, its words, and what was read.</summary>
    public sealed class Result
    {
        public Result(string function, int code, byte[] data = null, string text = null)
        {
            Function = function;
            Code = code;
            Words = Terminal.ResultText(function, code) ?? "";
            Data = data;
            Text = text;
            Reason = "";
        }

        public string Function { get; private set; }
        public int Code { get; private set; }
        public string Words { get; internal set; }
        public bool Ok { get { return Code == 1; } }
        /// <summary>The bytes read, at the length handed over; null unless the read succeeded.</summary>
        public byte[] Data { get; private set; }
        /// <summary>The track text or the PIN entry; null when none came.</summary>
        public string Text { get; private set; }
        /// <summary>For a call that did not give 1, what the operating system
        /// said behind it ("open /dev/ttyUSB0: Permission denied ..."); "" when
        /// it said nothing.</summary>
        public string Reason { get; internal set; }

        public Result Check()
        {
            if (!Ok) throw new ResultException(this);
            return this;
        }

        public override string ToString()
        {
            if (Words.Length == 0 && Function.StartsWith("cpu_")) return Function + ": " + Code;  // no words in the library's table
            return Function + ": " + Code + " " + (Words.Length > 0 ? Words : "a result " + Function + " does not give");
        }
    }

    /// <summary>A call that did not succeed: its Result and the system's Reason
    /// behind it (which ToString shows after the message).</summary>
    public sealed class ResultException : Exception
    {
        public ResultException(Result result) : base(result.ToString()) { Result = result; }
        public Result Result { get; private set; }
        public string Reason { get { return Result.Reason; } }

        public override string ToString()
        {
            return Reason.Length > 0 ? base.ToString() + Environment.NewLine + Reason : base.ToString();
        }
    }

    /// <summary>The library's one terminal of the process, on the port its
    /// settings text names (com1 for "1,9600,n,8,1"): calls from several
    /// threads run one after another.</summary>
    public static class Terminal
    {
        public const string DefaultSettings = "1,9600,n,8,1";

        public static string Version { get { return Marshal.PtrToStringAnsi(Native.moltera7_version()); } }

        /// <summary>The words of a result, as the CLI prints them; null when the function never gives it.</summary>
        public static string ResultText(string function, int code)
        {
            IntPtr words = Native.moltera7_result_text(function, code);
            return words == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(words);
        }

        /// <summary>What the system said behind this thread's last call of
        /// the process's terminal (or its last DeviceTerminal.Open).</summary>
        public static string LastError() { return Calls.FailureText(Native.moltera7_last_error); }

        static readonly Func<string> reason = LastError;

        /// <summary>Opens the link; disposing of what it returns closes it.</summary>
        public static IDisposable Open(string settings = DefaultSettings)
        {
            InitCom(settings).Check();
            return new Link();
        }

        sealed class Link : IDisposable
        {
            public void Dispose() { Native.close_com(); }
        }

        public static Result InitCom(string settings = DefaultSettings) { return Calls.Made("Init_com", Native.Init_com(settings), reason); }
        public static void CloseCom() { Native.close_com(); }
        public static Result SeleExpPort(int port, char selector) { return Calls.Made("sele_exp_port", Native.sele_exp_port(port, selector), reason); }

        public static Result SeleCard(int cardType) { return Calls.Made("sele_card", Native.sele_card(cardType), reason); }
        public static Result PowerOnOff(int mode) { return Calls.Made("power_on_off", Native.power_on_off(mode), reason); }
        public static Result SeleArea(int area) { return Calls.Made("sele_area", Native.sele_area(area), reason); }

        /// <summary>More than Native.LargestCard bytes is no read of any card:
        /// ArgumentOutOfRangeException, before any room is made.</summary>
        public static Result RdIc(int cardType, int start, int length)
        {
            return Calls.RdIc(length, area => Native.rd_ic(cardType, start, length, area), reason);
        }

        /// <summary>Writes the bytes from start; a 00 byte cannot be written (-6).</summary>
        public static Result WrIc(int cardType, int start, byte[] data)
        {
            return Calls.WrIc(data, (text, length) => Native.wr_ic(cardType, start, length, text), reason);
        }

        public static Result ChkPwd(int cardType, string code) { return Calls.Made("chk_pwd", Native.chk_pwd(cardType, code), reason); }
        public static Result EraCmd(int cardType, int start, int count) { return Calls.Made("era_cmd", Native.era_cmd(cardType, start, count), reason); }

        /// <summary>The library does not say how many code bytes came: types 7, 8
        /// and 10 have 2, types 9 and 11 have 3; without a type all 3 come back.</summary>
        public static Result RdPwd(int? cardType = null) { return Calls.RdPwd(cardType, Native.rd_pwd, reason); }

        public static Result WrPwd(int cardType, string code) { return Calls.Made("wr_pwd", Native.wr_pwd(cardType, code), reason); }

        public static Result SeleCpuCard(int slot) { return Calls.Made("sele_cpu_card", Native.sele_cpu_card(slot), reason); }
        public static Result RestarCpuCard() { return Calls.CpuCommand("restar_cpu_card", Native.ResetAnswerSize, Native.restar_cpu_card, reason); }
        public static Result SelePbocApp() { return Calls.CpuCommand("sele_pboc_app", Native.SelectAnswerSize, Native.sele_pboc_app, reason); }
        public static Result RPubData() { return Calls.CpuCommand("r_pub_data", Native.PublicDataSize, Native.r_pub_data, reason); }

        public static Result Rcard(int readType) { return Calls.Rcard(area => Native.Rcard(area, readType), reason); }

        /// <summary>Writes the track text (two tracks joined by 'a') from a copy
        /// the library may change; the caller's text stays as it was.</summary>
        public static Result Wcard(string tracks, int writeType)
        {
            return Calls.Wcard(tracks, copy => Native.Wcard(copy, writeType), reason);
        }

        public static Result Readkey(string settings = DefaultSettings, int mode = 1)
        {
            return Calls.Readkey(area => Native.Readkey(settings, area, mode), reason);
        }

        // The query in force and the one delegate the library holds: kept
        // here so the collector never frees what the library may still call.
        static Func<bool> escape;
        static readonly Native.EscapeQuery hook = () => Calls.Ask(escape);

        /// <summary>The function the swipe and PIN waits ask for Escape (true:
        /// pressed since its previous call); null: never pressed. An exception
        /// in it ends the wait as Escape does and is thrown once the call is
        /// over. Linux only: the Windows DLL reads the keyboard itself.</summary>
        public static void SetEscapeQuery(Func<bool> query)
        {
            escape = query;
            Native.moltera7_set_escape_query(query == null ? null : hook);
        }
    }

    /// <summary>A terminal object: a terminal on the device the host names
    /// (/dev/ttyUSB0, a /dev/serial/by-id/... link, rfc2217://HOST:PORT on
    /// Linux; COM12 on Windows), with a link, a lock and an Escape test of its
    /// own. Calls on it run one after another; calls on different ones side
    /// by side. Cancel ends its waiting call from any thread; Dispose ends
    /// it too, waits for the calls that hold it and closes the line (never
    /// from its own Escape test).</summary>
    public sealed class DeviceTerminal : IDisposable
    {
        public const string DefaultSettings = "9600,n,8,1";

        readonly TerminalHandle handle;
        readonly Func<string> reason;
        // The test in force and the one delegate the library holds for it,
        // alive as long as the terminal.
        Func<bool> escape;
        readonly Native.EscapeTest hook;
        int disposed;

        DeviceTerminal(TerminalHandle handle, string device, string settings)
        {
            this.handle = handle;
            Device = device;
            Settings = settings;
            reason = () => Calls.FailureText((text, size) => Native.moltera7_terminal_error(handle.DangerousGetHandle(), text, size));
            hook = user => Calls.Ask(escape);
        }

        public string Device { get; private set; }
        public string Settings { get; private set; }

        /// <summary>Opens the device with settings "RATE,PARITY,8,1" and shakes
        /// hands with the terminal; throws ResultException with the result
        /// and the Reason when that fails.</summary>
        public static DeviceTerminal Open(string device, string settings = DefaultSettings)
        {
            TerminalHandle handle;
            int code = Native.moltera7_open(device, settings, out handle);
            if (code == 1) return new DeviceTerminal(handle, device, settings);
            handle.Dispose();
            Result failed = Calls.Made("moltera7_open", code, Terminal.LastError);
            failed.Words = Terminal.ResultText("Init_com", code) ?? "";  // the opening gives Init_com's results
            throw new ResultException(failed);
        }

        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) != 0) return;
            handle.Cancel();
            handle.Dispose();
            // A call that still holds the handle frees it as it returns; a wait
            // queued behind it starts later and drops a cancel that came first.
            while (!handle.WaitReleased(10)) handle.Cancel();
        }

        /// <summary>From any thread: ends the swipe or PIN wait running on this
        /// terminal as Escape does (-5); dropped when none runs.</summary>
        public void Cancel() { handle.Cancel(); }

        /// <summary>This terminal's Escape test, asked while its swipe and PIN
        /// waits run (true: pressed); null: never pressed. An exception in it
        /// ends the wait as Escape does and is thrown once the call is over.</summary>
        public void SetEscape(Func<bool> query)
        {
            escape = query;
            Native.moltera7_set_escape(handle, query == null ? null : hook, IntPtr.Zero);
        }

        // Holds the handle from the call to the reason behind its result, so
        // that a Dispose from another thread frees it only after both.
        Result On(Func<Result> call)
        {
            bool held = false;
            handle.DangerousAddRef(ref held);
            try
            {
                return call();
            }
            finally
            {
                if (held) handle.DangerousRelease();
            }
        }

        // Keeps the Escape delegate alive until the wait that may call it returns.
        int Held(int code)
        {
            GC.KeepAlive(hook);
            return code;
        }

        public Result SeleExpPort(int port, char selector) { return On(() => Calls.Made("sele_exp_port", Native.moltera7_sele_exp_port(handle, port, selector), reason)); }
        public Result SeleCard(int cardType) { return On(() => Calls.Made("sele_card", Native.moltera7_sele_card(handle, cardType), reason)); }
        public Result PowerOnOff(int mode) { return On(() => Calls.Made("power_on_off", Native.moltera7_power_on_off(handle, mode), reason)); }
        public Result SeleArea(int area) { return On(() => Calls.Made("sele_area", Native.moltera7_sele_area(handle, area), reason)); }

        public Result RdIc(int cardType, int start, int length)
        {
            return On(() => Calls.RdIc(length, area => Native.moltera7_rd_ic(handle, cardType, start, length, area), reason));
        }

        public Result WrIc(int cardType, int start, byte[] data)
        {
            return On(() => Calls.WrIc(data, (text, length) => Native.moltera7_wr_ic(handle, cardType, start, length, text), reason));
        }

        public Result ChkPwd(int cardType, string code) { return On(() => Calls.Made("chk_pwd", Native.moltera7_chk_pwd(handle, cardType, code), reason)); }
        public Result EraCmd(int cardType, int start, int count) { return On(() => Calls.Made("era_cmd", Native.moltera7_era_cmd(handle, cardType, start, count), reason)); }
        public Result RdPwd(int? cardType = null) { return On(() => Calls.RdPwd(cardType, area => Native.moltera7_rd_pwd(handle, area), reason)); }
        public Result WrPwd(int cardType, string code) { return On(() => Calls.Made("wr_pwd", Native.moltera7_wr_pwd(handle, cardType, code), reason)); }

        public Result SeleCpuCard(int slot) { return On(() => Calls.Made("sele_cpu_card", Native.moltera7_sele_cpu_card(handle, slot), reason)); }
        public Result RestarCpuCard() { return On(() => Calls.CpuCommand("restar_cpu_card", Native.ResetAnswerSize, area => Native.moltera7_restar_cpu_card(handle, area), reason)); }
        public Result SelePbocApp() { return On(() => Calls.CpuCommand("sele_pboc_app", Native.SelectAnswerSize, area => Native.moltera7_sele_pboc_app(handle, area), reason)); }
        public Result RPubData() { return On(() => Calls.CpuCommand("r_pub_data", Native.PublicDataSize, area => Native.moltera7_r_pub_data(handle, area), reason)); }

        /// <summary>Sends the command APDU (4 to 261 bytes) to the CPU card in
        /// slot (1 to 6): Data is its whole response, data and status word,
        /// when the result is 1; -6 for one longer than capacity.</summary>
        public Result CpuTransmit(int slot, byte[] apdu, int capacity = Native.CpuResponseSize)
        {
            byte[] response = new byte[Math.Max(capacity, 1)];
            return On(() =>
            {
                int length;
                int code = Native.moltera7_cpu_transmit(handle, slot, apdu, apdu == null ? 0 : apdu.Length, response, capacity, out length);
                return Calls.Made("cpu_transmit", code, reason, code == 1 ? Calls.Slice(response, length) : null);
            });
        }

        /// <summary>Resets the CPU card in slot: Data is its whole answer to
        /// reset, without the status word, when the result is 1.</summary>
        public Result CpuReset(int slot)
        {
            byte[] atr = new byte[Native.AtrSize];
            return On(() =>
            {
                int length;
                int code = Native.moltera7_cpu_reset(handle, slot, atr, atr.Length, out length);
                return Calls.Made("cpu_reset", code, reason, code == 1 ? Calls.Slice(atr, length) : null);
            });
        }

        /// <summary>The quiet gap that ends a CPU card's answer and the limit
        /// for its first bytes, in ms (0: the library's own).</summary>
        public Result SetCpuTiming(int answerGapMs = 0, int firstByteMs = 0)
        {
            return On(() => Calls.Made("set_cpu_timing", Native.moltera7_set_cpu_timing(handle, answerGapMs, firstByteMs), reason));
        }

        public Result Rcard(int readType) { return On(() => Calls.Rcard(area => Held(Native.moltera7_rcard(handle, area, readType)), reason)); }

        public Result Wcard(string tracks, int writeType)
        {
            return On(() => Calls.Wcard(tracks, copy => Held(Native.moltera7_wcard(handle, copy, writeType)), reason));
        }

        /// <summary>The PIN pad, on this terminal's own line whatever port digit
        /// settings begins with; by default at the terminal's own rate.</summary>
        public Result Readkey(int mode = 1, string settings = null)
        {
            string pad = settings ?? "1," + Settings;
            return Calls.Readkey(area => Held(Native.moltera7_readkey(handle, pad, area, mode)), reason);
        }
    }

    // What the process's Terminal and a DeviceTerminal share: the areas and
    // the cuts of what was read, the reasons, the Escape test from .NET.
    static class Calls
    {
        internal static Result Made(string function, int code, Func<string> reason, byte[] data = null, string text = null)
        {
            Result result = new Result(function, code, data, text);
            if (code != 1) result.Reason = reason();
            return result;
        }

        // A failure record's whole line, however long it is.
        internal static string FailureText(Func<byte[], UIntPtr, UIntPtr> call)
        {
            for (int room = 256; ; )
            {
                byte[] area = new byte[room];
                int length = (int)call(area, (UIntPtr)room).ToUInt32();
                if (length < room) return TextOf(area);
                room = length + 1;
            }
        }

        internal static Result RdIc(int length, Func<byte[], int> call, Func<string> reason)
        {
            if (length > Native.LargestCard)
                throw new ArgumentOutOfRangeException("length", length, "no card holds more than " + Native.LargestCard + " bytes");
            byte[] area = new byte[Math.Max(length, 1)];
            int code = call(area);
            return Made("rd_ic", code, reason, code == 1 ? Slice(area, length) : null);
        }

        internal static Result WrIc(byte[] data, Func<byte[], int, int> call, Func<string> reason)
        {
            if (data == null) return Made("wr_ic", call(null, 0), reason);
            byte[] text = new byte[data.Length + 1];
            Array.Copy(data, text, data.Length);
            return Made("wr_ic", call(text, data.Length), reason);
        }

        internal static Result RdPwd(int? cardType, Func<byte[], int> call, Func<string> reason)
        {
            byte[] area = new byte[Native.CodeSize];
            int code = call(area);
            int length = cardType == 7 || cardType == 8 || cardType == 10 ? 2 : 3;
            return Made("rd_pwd", code, reason, code == 1 ? Slice(area, length) : null);
        }

        internal static Result CpuCommand(string function, int size, Func<byte[], int> call, Func<string> reason)
        {
            byte[] area = new byte[size];
            int code = call(area);
            return Made(function, code, reason, code == 1 ? CpuAnswer(area) : null);
        }

        internal static Result Rcard(Func<byte[], int> call, Func<string> reason)
        {
            byte[] area = new byte[Native.TrackTextSize];
            int code = Wait(() => call(area));
            string text = TextOf(area);
            return Made("Rcard", code, reason, null, text.Length > 0 ? text : null);
        }

        internal static Result Wcard(string tracks, Func<byte[], int> call, Func<string> reason)
        {
            byte[] copy = tracks == null ? null : new byte[tracks.Length + 1];  // null: -6, as in C
            for (int i = 0; copy != null && i < tracks.Length; ++i)
            {
                if (tracks[i] > 0xFF) throw new ArgumentException("track text beyond 8 bits", "tracks");
                copy[i] = (byte)tracks[i];
            }
            return Made("Wcard", Wait(() => call(copy)), reason);
        }

        internal static Result Readkey(Func<byte[], int> call, Func<string> reason)
        {
            byte[] area = new byte[Native.KeyEntrySize];
            int code = Wait(() => call(area));
            return Made("Readkey", code, reason, null, code == 1 ? TextOf(area) : null);
        }

        [ThreadStatic] static ExceptionDispatchInfo escapeError;

        internal static int Ask(Func<bool> query)
        {
            if (query == null) return 0;
            try
            {
                return query() ? 1 : 0;
            }
            catch (Exception e)
            {
                // Nothing may unwind through the library's frames.
                if (escapeError == null) escapeError = ExceptionDispatchInfo.Capture(e);
                return 1;
            }
        }

        static int Wait(Func<int> call)
        {
            escapeError = null;
            int code = call();
            ExceptionDispatchInfo error = escapeError;
            escapeError = null;
            if (error != null) error.Throw();
            return code;
        }

        // The answer stands up to the first 90 after its first byte, then
        // 90 00, in an area that was cleared; or it is the bare 90 00.
        static byte[] CpuAnswer(byte[] area)
        {
            for (int i = 1; i + 1 < area.Length; ++i)
                if (area[i] == 0x90) return Slice(area, i + 2);
            return area[0] == 0x90 && area[1] == 0x00 ? Slice(area, 2) : new byte[0];
        }

        internal static byte[] Slice(byte[] area, int length)
        {
            byte[] part = new byte[Math.Min(length, area.Length)];
            Array.Copy(area, part, part.Length);
            return part;
        }

        static string TextOf(byte[] area)
        {
            int end = Array.IndexOf(area, (byte)0);
            if (end < 0) end = area.Length;
            char[] text = new char[end];
            for (int i = 0; i < end; ++i) text[i] = (char)area[i];
            return new string(text);
        }
    }
}
