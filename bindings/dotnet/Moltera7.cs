// The MOLTERA7 card terminal from C#: P/Invoke over MOLTERA7.dll (Windows:
// the 32-bit DLL for an x86 host, the 64-bit one for x64, which has one
// calling convention and ignores the declared stdcall) and libmoltera7.so (Linux with mono, whose
// Moltera7.dll.config maps the name "MOLTERA7" to the library's file).
//
// Native holds the exports as the library declares them; Terminal wraps each
// in a call that takes and returns .NET types and hands back a Result with
// the code, its words from the library's own table and what was read. The
// library keeps one link per process, so nothing here owns a handle: the
// IDisposable that Terminal.Open returns only closes that link again.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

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

        // Linux only: the Windows DLL reads the keyboard itself.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int EscapeQuery();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void moltera7_set_escape_query(EscapeQuery query);

        // Destination sizes (moltera7.h).
        public const int CodeSize = 3, ResetAnswerSize = 21, SelectAnswerSize = 301, PublicDataSize = 34;
        public const int TrackTextSize = 299, KeyEntrySize = 128;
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
        }

        public string Function { get; private set; }
        public int Code { get; private set; }
        public string Words { get; private set; }
        public bool Ok { get { return Code == 1; } }
        /// <summary>The bytes read, at the length handed over; null unless the read succeeded.</summary>
        public byte[] Data { get; private set; }
        /// <summary>The track text or the PIN entry; null when none came.</summary>
        public string Text { get; private set; }

        public Result Check()
        {
            if (!Ok) throw new ResultException(this);
            return this;
        }

        public override string ToString()
        {
            return Function + ": " + Code + " " + (Words.Length > 0 ? Words : "a result " + Function + " does not give");
        }
    }

    public sealed class ResultException : Exception
    {
        public ResultException(Result result) : base(result.ToString()) { Result = result; }
        public Result Result { get; private set; }
    }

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

        public static Result InitCom(string settings = DefaultSettings) { return new Result("Init_com", Native.Init_com(settings)); }
        public static void CloseCom() { Native.close_com(); }
        public static Result SeleExpPort(int port, char selector) { return new Result("sele_exp_port", Native.sele_exp_port(port, selector)); }

        public static Result SeleCard(int cardType) { return new Result("sele_card", Native.sele_card(cardType)); }
        public static Result PowerOnOff(int mode) { return new Result("power_on_off", Native.power_on_off(mode)); }
        public static Result SeleArea(int area) { return new Result("sele_area", Native.sele_area(area)); }

        public static Result RdIc(int cardType, int start, int length)
        {
            byte[] area = new byte[Math.Max(length, 1)];
            int code = Native.rd_ic(cardType, start, length, area);
            return new Result("rd_ic", code, code == 1 ? Slice(area, length) : null);
        }

        /// <summary>Writes the bytes from start; a 00 byte cannot be written (-6).</summary>
        public static Result WrIc(int cardType, int start, byte[] data)
        {
            if (data == null) return new Result("wr_ic", Native.wr_ic(cardType, start, 0, null));
            byte[] text = new byte[data.Length + 1];
            Array.Copy(data, text, data.Length);
            return new Result("wr_ic", Native.wr_ic(cardType, start, data.Length, text));
        }

        public static Result ChkPwd(int cardType, string code) { return new Result("chk_pwd", Native.chk_pwd(cardType, code)); }
        public static Result EraCmd(int cardType, int start, int count) { return new Result("era_cmd", Native.era_cmd(cardType, start, count)); }

        /// <summary>The library does not say how many code bytes came: types 7, 8
        /// and 10 have 2, types 9 and 11 have 3; without a type all 3 come back.</summary>
        public static Result RdPwd(int? cardType = null)
        {
            byte[] area = new byte[Native.CodeSize];
            int code = Native.rd_pwd(area);
            int length = cardType == 7 || cardType == 8 || cardType == 10 ? 2 : 3;
            return new Result("rd_pwd", code, code == 1 ? Slice(area, length) : null);
        }

        public static Result WrPwd(int cardType, string code) { return new Result("wr_pwd", Native.wr_pwd(cardType, code)); }

        public static Result SeleCpuCard(int slot) { return new Result("sele_cpu_card", Native.sele_cpu_card(slot)); }
        public static Result RestarCpuCard() { return CpuCommand("restar_cpu_card", Native.ResetAnswerSize, Native.restar_cpu_card); }
        public static Result SelePbocApp() { return CpuCommand("sele_pboc_app", Native.SelectAnswerSize, Native.sele_pboc_app); }
        public static Result RPubData() { return CpuCommand("r_pub_data", Native.PublicDataSize, Native.r_pub_data); }

        public static Result Rcard(int readType)
        {
            byte[] area = new byte[Native.TrackTextSize];
            int code = Wait(() => Native.Rcard(area, readType));
            string text = TextOf(area);
            return new Result("Rcard", code, null, text.Length > 0 ? text : null);
        }

        /// <summary>Writes the track text (two tracks joined by 'a') from a copy
        /// the library may change; the caller's text stays as it was.</summary>
        public static Result Wcard(string tracks, int writeType)
        {
            byte[] copy = tracks == null ? null : new byte[tracks.Length + 1];  // null: -6, as in C
            for (int i = 0; copy != null && i < tracks.Length; ++i)
            {
                if (tracks[i] > 0xFF) throw new ArgumentException("track text beyond 8 bits", "tracks");
                copy[i] = (byte)tracks[i];
            }
            return new Result("Wcard", Wait(() => Native.Wcard(copy, writeType)));
        }

        public static Result Readkey(string settings = DefaultSettings, int mode = 1)
        {
            byte[] area = new byte[Native.KeyEntrySize];
            int code = Wait(() => Native.Readkey(settings, area, mode));
            return new Result("Readkey", code, null, code == 1 ? TextOf(area) : null);
        }

        // The query in force and the one delegate the library holds: kept
        // here so the collector never frees what the library may still call.
        static Func<bool> escape;
        static readonly Native.EscapeQuery hook = AskEscape;
        [ThreadStatic] static ExceptionDispatchInfo escapeError;

        /// <summary>The function the swipe and PIN waits ask for Escape (true:
        /// pressed since its previous call); null: never pressed. An exception
        /// in it ends the wait as Escape does and is thrown once the call is
        /// over. Linux only: the Windows DLL reads the keyboard itself.</summary>
        public static void SetEscapeQuery(Func<bool> query)
        {
            escape = query;
            Native.moltera7_set_escape_query(query == null ? null : hook);
        }

        static int AskEscape()
        {
            Func<bool> query = escape;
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

        static Result CpuCommand(string function, int size, Func<byte[], int> call)
        {
            byte[] area = new byte[size];
            int code = call(area);
            return new Result(function, code, code == 1 ? CpuAnswer(area) : null);
        }

        // The answer stands up to the first 90 after its first byte, then
        // 90 00, in an area that was cleared; or it is the bare 90 00.
        static byte[] CpuAnswer(byte[] area)
        {
            for (int i = 1; i + 1 < area.Length; ++i)
                if (area[i] == 0x90) return Slice(area, i + 2);
            return area[0] == 0x90 && area[1] == 0x00 ? Slice(area, 2) : new byte[0];
        }

        static byte[] Slice(byte[] area, int length)
        {
            byte[] part = new byte[length];
            Array.Copy(area, part, length);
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
