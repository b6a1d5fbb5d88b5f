{ Opens the terminal on the device named on the command line, reads 16
  bytes of a memory card, checks a security code typed without echo, and
  reads a CPU card's public data.
    fpc -Fu. example.pas && ./example /dev/pts/N }
program example;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

uses
  SysUtils, {$IFDEF MSWINDOWS}Windows,{$ELSE}termio,{$ENDIF} moltera7;

const
  CardType = 7;  { the demo card: memory from address 32, a code of 2 bytes }

function AskCode: AnsiString;
{$IFDEF MSWINDOWS}
var Mode: DWORD; Con: THandle;
begin
  Con := GetStdHandle(STD_INPUT_HANDLE);
  if GetConsoleMode(Con, Mode) then SetConsoleMode(Con, Mode and not ENABLE_ECHO_INPUT);
  Write('Security code: '); ReadLn(Result);
  if GetConsoleMode(Con, Mode) then SetConsoleMode(Con, Mode or ENABLE_ECHO_INPUT);
{$ELSE}
var Saved, Quiet: TermIos;
begin
  if IsATTY(0) = 0 then begin ReadLn(Result); Exit; end;
  TCGetAttr(0, Saved); Quiet := Saved; Quiet.c_lflag := Quiet.c_lflag and not ECHO;
  Write('Security code: '); TCSetAttr(0, TCSANOW, Quiet); ReadLn(Result); TCSetAttr(0, TCSANOW, Saved);
{$ENDIF}
  WriteLn;
end;

var
  Terminal: TM7Terminal;
  Memory: array[0..15] of AnsiChar;
  Answer: array[0..MOLTERA7_SELECT_ANSWER_SIZE - 1] of Byte;
  Pub: array[0..MOLTERA7_PUBLIC_DATA_SIZE - 1] of Byte;
  Shown: AnsiString;
  R, Mem, Code, I: Int32;
begin
  if ParamCount <> 1 then
  begin
    WriteLn(StdErr, 'usage: example DEVICE');
    Halt(2);
  end;
  try
    Terminal := TM7Terminal.Create(AnsiString(ParamStr(1)), '9600,n,8,1');
  except
    on E: EM7Error do
    begin
      WriteLn(StdErr, E.Message);  { the result and the system's reason, e.g. "open /dev/ttyUSB0: Permission denied" }
      Halt(1);
    end;
  end;
  try
    WriteLn('sele_card: ', M7Describe('sele_card', Terminal.SeleCard(CardType)));
    Mem := Terminal.RdIc(CardType, 32, 16, @Memory[0]);
    SetString(Shown, PAnsiChar(@Memory[0]), 16);
    WriteLn('rd_ic: ', M7Describe('rd_ic', Mem), ' ', Shown);
    Code := Terminal.ChkPwd(CardType, PAnsiChar(AskCode));
    WriteLn('chk_pwd: ', M7Describe('chk_pwd', Code));
    WriteLn('sele_cpu_card: ', M7Describe('sele_cpu_card', Terminal.SeleCpuCard(1)));
    WriteLn('sele_pboc_app: ', M7Describe('sele_pboc_app', Terminal.SelePbocApp(@Answer[0])));
    FillChar(Pub, SizeOf(Pub), 0);
    R := Terminal.RPubData(@Pub[0]);
    Write('r_pub_data: ', M7Describe('r_pub_data', R));
    for I := 0 to M7CpuAnswerLength(Pub) - 1 do Write(' ', IntToHex(Pub[I], 2));
    WriteLn;
  finally
    Terminal.Free;
  end;
  if (Mem = 1) and (Code = 1) and (R = 1) then Halt(0) else Halt(1);
end.
