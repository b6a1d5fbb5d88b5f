// Opens the link, reads 16 bytes of a memory card, checks a security code
// typed without echo, and reads a CPU card's public data.
//   mcs -r:Moltera7.dll Example.cs && MOLTERA7_COM1=/dev/pts/N mono Example.exe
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

    static int Main()
    {
        using (Terminal.Open("1,9600,n,8,1"))
        {
            Console.WriteLine(Terminal.SeleCard(CardType));
            Result memory = Terminal.RdIc(CardType, 32, 16);
            Console.WriteLine(memory + " " + (memory.Ok ? Encoding.ASCII.GetString(memory.Data) : ""));
            Result code = Terminal.ChkPwd(CardType, AskCode());
            Console.WriteLine(code);
            Console.WriteLine(Terminal.SeleCpuCard(1));
            Console.WriteLine(Terminal.SelePbocApp());
            Result pub = Terminal.RPubData();
            Console.WriteLine(pub + " " + (pub.Ok ? BitConverter.ToString(pub.Data) : ""));
            return memory.Ok && code.Ok && pub.Ok ? 0 : 1;
        }
    }
}
