// Opens the terminal on the device named on the command line, reads 16
// bytes of a memory card, checks a security code typed without echo, and
// reads a CPU card's public data.
//   mcs -r:Moltera7.dll Example.cs && mono Example.exe /dev/pts/N
using System;
using System.Text;
using Moltera7;

static class Example
{
    const int CardType = 7;  // the demo card: memory from address 32, a code of 2 bytes

    static string AskCode()
    {
        if (Console.IsInputRedirected) return Console.ReadLine();
        Console.Write("Security code: ");
        StringBuilder code = new StringBuilder();
        for (ConsoleKeyInfo k; (k = Console.ReadKey(true)).Key != ConsoleKey.Enter;) code.Append(k.KeyChar);  // no echo
        Console.WriteLine();
        return code.ToString();
    }

    static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: Example.exe DEVICE");
            return 2;
        }
        DeviceTerminal terminal;
        try
        {
            terminal = DeviceTerminal.Open(args[0], "9600,n,8,1");
        }
        catch (ResultException e)
        {
            Console.Error.WriteLine(e.Message + " (" + e.Reason + ")");  // e.g. "open /dev/ttyUSB0: Permission denied"
            return 1;
        }
        using (terminal)
        {
            Console.WriteLine(terminal.SeleCard(CardType));
            Result memory = terminal.RdIc(CardType, 32, 16);
            Console.WriteLine(memory + " " + (memory.Ok ? Encoding.ASCII.GetString(memory.Data) : ""));
            Result code = terminal.ChkPwd(CardType, AskCode());
            Console.WriteLine(code);
            Console.WriteLine(terminal.SeleCpuCard(1));
            Console.WriteLine(terminal.SelePbocApp());
            Result pub = terminal.RPubData();
            Console.WriteLine(pub + " " + (pub.Ok ? BitConverter.ToString(pub.Data) : ""));
            return memory.Ok && code.Ok && pub.Ok ? 0 : 1;
        }
    }
}
