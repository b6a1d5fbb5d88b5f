{ The Pascal unit through the real library against the demo terminal of
  moltera7-sim, whose pty MOLTERA7_COM1 and MOLTERA7_COM2 name (com3 must
  name a path that does not exist); terminal objects open that pty by its
  path. Prints a line per check and ends with 'N passed, N failed'; the
  exit status is the number failed. }
program test_moltera7;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

uses
  {$IFDEF UNIX}cthreads,{$ENDIF} SysUtils, Classes, SyncObjs, DateUtils, moltera7;

const
  { What the demo scenario holds (sim/scenarios/demo.json). }
  Track2 = '0000111122223333=30121010000000000';
  Track3 = '010000111122223333=0000000000000000000030000000000000';
  Atr = '3B6800004D4F4C54455241379000';
  PublicData = '4D4F4C5445524137205055424C4943204441544120323032342D303030319000';  { the text, 90 00 }

var
  Passed, Failed: Integer;
  CurrentFailed: Boolean;
  EscapeCalls: Integer;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    if not CurrentFailed then
      WriteLn('  ', What);
    CurrentFailed := True;
  end;
end;

procedure Same(const Expected, Actual, What: string); overload;
begin
  Expect(Expected = Actual, What + ': expected "' + Expected + '", got "' + Actual + '"');
end;

procedure Same(Expected, Actual: Int32; const What: string); overload;
begin
  Same(IntToStr(Expected), IntToStr(Actual), What);
end;

procedure Finish(const Name: string);
begin
  if CurrentFailed then
  begin
    Inc(Failed);
    WriteLn('FAIL ', Name);
  end
  else
  begin
    Inc(Passed);
    WriteLn('PASS ', Name);
  end;
  CurrentFailed := False;
  moltera7_set_escape_query(nil);
  close_com;
end;

function Hex(const Area: array of Byte; Count: Integer): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to Count - 1 do
    Result := Result + IntToHex(Area[I], 2);
end;

function EscapeOnSecondQuestion: Integer; cdecl;
begin
  Inc(EscapeCalls);
  if EscapeCalls >= 2 then  { the first question discards an earlier press }
    Result := 1
  else
    Result := 0;
end;

type
  { Escape tests of a terminal object, as methods. }
  TEscapes = class
    Calls: Integer;
    function OnSecondQuestion: Boolean;
    function Raises: Boolean;
  end;

  { Once the terminal's next wait has asked its Escape test (which never
    presses Escape), cancels that wait from this thread: from inside it. }
  TCanceller = class(TThread)
  private
    FTerminal: TM7Terminal;
    FAsked: TEvent;
  protected
    procedure Execute; override;
  public
    constructor Create(Terminal: TM7Terminal);
    destructor Destroy; override;
    function NotPressed: Boolean;
  end;

function TEscapes.OnSecondQuestion: Boolean;
begin
  Inc(Calls);
  Result := Calls >= 2;  { the first question discards an earlier press }
end;

function TEscapes.Raises: Boolean;
begin
  Result := False;
  raise EAbort.Create('from the test');
end;

constructor TCanceller.Create(Terminal: TM7Terminal);
begin
  FTerminal := Terminal;
  FAsked := TEvent.Create(nil, True, False, '');
  Terminal.SetEscape(NotPressed);
  inherited Create(False);
end;

destructor TCanceller.Destroy;
begin
  FAsked.Free;
  inherited Destroy;
end;

function TCanceller.NotPressed: Boolean;
begin
  FAsked.SetEvent;
  Result := False;
end;

procedure TCanceller.Execute;
begin
  if FAsked.WaitFor(10000) = wrSignaled then
    FTerminal.Cancel;
end;

{ Runs a wait on T that a cancel from another thread ends. }
function Cancelled(T: TM7Terminal; Wait: Integer): Int32;
var
  Canceller: TCanceller;
  Tracks: array[0..MOLTERA7_TRACK_TEXT_SIZE - 1] of AnsiChar;
  Keys: array[0..MOLTERA7_KEY_ENTRY_SIZE - 1] of AnsiChar;
begin
  Canceller := TCanceller.Create(T);
  try
    if Wait = 1 then
      Result := T.Rcard(Tracks, 2)
    else
      Result := T.Readkey(Keys, 1);
    Canceller.WaitFor;
  finally
    Canceller.Free;
    T.SetEscape(nil);
  end;
end;

const
  { Openings that fail: device ('' for the simulator's, '*' for the
    simulator's while another terminal holds it), settings, result, and
    what the reason says. }
  FailedOpenings: array[0..2] of record Device, Settings: AnsiString; Result: Int32; Reason: AnsiString end = (
    (Device: '/nonexistent/moltera7-object'; Settings: '9600,n,8,1'; Result: -1;
     Reason: 'open /nonexistent/moltera7-object: No such file or directory'),
    (Device: ''; Settings: '9600,x,8,1'; Result: -3; Reason: 'settings 9600,x,8,1: the parity must be n, o or e'),
    (Device: '*'; Settings: '9600,n,8,1'; Result: -1; Reason: 'locked by another program'));

var
  Device: AnsiString;
  T, Held: TM7Terminal;
  Escapes: TEscapes;
  Got: Int32;
  F: Integer;
  Memory: array[0..15] of Byte;
  Code: array[0..MOLTERA7_CODE_SIZE - 1] of Byte;
  Reset: array[0..MOLTERA7_RESET_ANSWER_SIZE - 1] of Byte;
  Select: array[0..MOLTERA7_SELECT_ANSWER_SIZE - 1] of Byte;
  Pub: array[0..MOLTERA7_PUBLIC_DATA_SIZE - 1] of Byte;
  Tracks: array[0..MOLTERA7_TRACK_TEXT_SIZE - 1] of AnsiChar;
  Keys: array[0..MOLTERA7_KEY_ENTRY_SIZE - 1] of AnsiChar;
  Raw: array[0..31] of AnsiChar;
  Text: AnsiString;
  Begun: TDateTime;
  WholeAtr: array[0..MOLTERA7_ATR_SIZE - 1] of Byte;
  Response: array[0..257] of Byte;
begin
  Device := AnsiString(GetEnvironmentVariable('MOLTERA7_COM1'));
  Expect(Pos('.', M7Version) > 0, 'version ' + M7Version);
  if GetEnvironmentVariable('MOLTERA7_EXPECTED_VERSION') <> '' then
    Same(GetEnvironmentVariable('MOLTERA7_EXPECTED_VERSION'), M7Version, 'version');
  Finish('the version is the project''s');

  Same('no card in the reader', M7ResultText('rd_ic', -4), 'rd_ic -4');
  Same('track 2 read, track 1 empty', M7ResultText('Rcard', -41), 'Rcard -41');
  Expect(moltera7_result_text('rd_ic', 2) = nil, 'rd_ic 2 has words');
  Expect(moltera7_result_text('close_com', 1) = nil, 'close_com 1 has words');
  Same('-1 the serial port cannot be opened', M7Describe('Init_com', Init_com('3,9600,n,8,1')), 'Init_com on com3');
  Finish('the result words are the library''s');

  Same(1, Init_com('1,9600,n,8,1'), 'Init_com');
  Same(1, sele_card(7), 'sele_card');
  FillChar(Memory, SizeOf(Memory), 0);
  Same(1, rd_ic(7, 32, 16, @Memory[0]), 'rd_ic');
  SetString(Text, PAnsiChar(@Memory[0]), 16);
  Same('MOLTERA7 demo ca', string(Text), 'data');
  Same(1, wr_ic(7, 100, 11, 'from Pascal'), 'wr_ic');
  FillChar(Memory, SizeOf(Memory), 0);
  Same(1, rd_ic(7, 100, 11, @Memory[0]), 'rd_ic back');
  SetString(Text, PAnsiChar(@Memory[0]), 11);
  Same('from Pascal', string(Text), 'read back');
  Same(1, chk_pwd(7, '1234'), 'chk_pwd');
  Same(1, rd_pwd(@Code[0]), 'rd_pwd');
  Same('1234', Hex(Code, 2), 'code');
  Same('-6 area outside 0 to 8', M7Describe('sele_area', sele_area(9)), 'sele_area 9');
  Finish('memory card: 16 bytes read, a write read back, the code taken; failures in words');

  Same(1, Init_com('1,9600,n,8,1'), 'Init_com');
  Same(1, sele_cpu_card(1), 'sele_cpu_card');
  FillChar(Reset, SizeOf(Reset), 0);
  Same(1, restar_cpu_card(@Reset[0]), 'restar_cpu_card');
  Same(Atr, Hex(Reset, M7CpuAnswerLength(Reset)), 'answer to reset');
  Same(1, sele_pboc_app(@Select[0]), 'sele_pboc_app');
  FillChar(Pub, SizeOf(Pub), 0);
  Same(1, r_pub_data(@Pub[0]), 'r_pub_data');
  Same(PublicData, Hex(Pub, M7CpuAnswerLength(Pub)), 'public data');
  Finish('CPU card answers at their length');

  Same(1, Init_com('1,9600,n,8,1'), 'Init_com');
  Same(1, Rcard(Tracks, 2), 'Rcard 2');
  Same(Track2, string(AnsiString(Tracks)), 'track 2');
  Same(1, Rcard(Tracks, 5), 'Rcard 5');
  Same(Track2 + 'a' + Track3, string(AnsiString(Tracks)), 'tracks 2 and 3');
  Finish('stripe: one track and two as text');

  Text := '4711000000000000=2512a9999';
  Same(1, M7Wcard(Text, 4), 'M7Wcard');
  Same('4711000000000000=2512a9999', string(Text), 'the caller''s text');
  StrPCopy(Raw, '4711000000000000=2512a9999');
  Same(1, Wcard(Raw, 4), 'Wcard');
  Same(2, Ord(Raw[21]), 'the ''a'' of the raw text');  { why M7Wcard copies }
  Finish('Wcard writes a copy: the library changes the text it is given');

  Same(1, Readkey('1,9600,n,8,1', Keys, 1), 'Readkey');
  Same('1234', string(AnsiString(Keys)), 'keys');
  Finish('PIN pad hands back the entry');

  EscapeCalls := 0;
  moltera7_set_escape_query(EscapeOnSecondQuestion);
  Begun := Now;
  Same('-5 Escape was pressed during the wait', M7Describe('Readkey', Readkey('1,9600,n,8,1', Keys, 1)), 'Readkey');
  EscapeCalls := 0;
  Same(1, Init_com('1,9600,n,8,1'), 'Init_com');
  Same(-5, Rcard(Tracks, 2), 'Rcard');
  Expect(MilliSecondsBetween(Now, Begun) < 1000, 'took ' + IntToStr(MilliSecondsBetween(Now, Begun)) + ' ms');
  Finish('Escape from a Pascal function ends the waits');

  T := TM7Terminal.Create(Device, '9600,n,8,1');
  try
    Same(1, T.SeleCard(7), 'sele_card');
    FillChar(Memory, SizeOf(Memory), 0);
    Same(1, T.RdIc(7, 32, 16, @Memory[0]), 'rd_ic');
    SetString(Text, PAnsiChar(@Memory[0]), 16);
    Same('MOLTERA7 demo ca', string(Text), 'data');
    Same(1, T.WrIc(7, 120, 9, 'an object'), 'wr_ic');
    Same(1, T.RdIc(7, 120, 9, @Memory[0]), 'rd_ic back');
    SetString(Text, PAnsiChar(@Memory[0]), 9);
    Same('an object', string(Text), 'read back');
    Same(1, T.ChkPwd(7, '1234'), 'chk_pwd');
    Same(1, T.RdPwd(@Code[0]), 'rd_pwd');
    Same('1234', Hex(Code, 2), 'code');
    Same(-6, T.SeleArea(9), 'sele_area 9');
    Same(1, T.SeleCpuCard(1), 'sele_cpu_card');
    FillChar(Reset, SizeOf(Reset), 0);
    Same(1, T.RestarCpuCard(@Reset[0]), 'restar_cpu_card');
    Same(Atr, Hex(Reset, M7CpuAnswerLength(Reset)), 'answer to reset');
    Same(1, T.SelePbocApp(@Select[0]), 'sele_pboc_app');
    FillChar(Pub, SizeOf(Pub), 0);
    Same(1, T.RPubData(@Pub[0]), 'r_pub_data');
    Same(PublicData, Hex(Pub, M7CpuAnswerLength(Pub)), 'public data');
    Same(1, T.SetCpuTiming(0, 0), 'set_cpu_timing');
    Same(1, T.CpuReset(1, @WholeAtr[0], SizeOf(WholeAtr), Got), 'cpu_reset');
    Same(Copy(Atr, 1, 24), Hex(WholeAtr, Got), 'whole answer to reset');
    Same(1, T.CpuTransmit(1, [$00, $A4, $00, $00, $02, $3F, $01], @Response[0], SizeOf(Response), Got), 'SELECT 3F01');
    Same(1, T.CpuTransmit(1, [$00, $B0, $95, $00, $1E], @Response[0], SizeOf(Response), Got), 'READ BINARY');
    Same(PublicData, Hex(Response, Got), 'the file');
    Same(-6, T.CpuTransmit(1, [$00, $B0, $95, $00, $1E], @Response[0], 4, Got), 'a response past the room');
    Same(1, T.Wcard('4711000000000000=2512a9999', 4), 'Wcard');
    Same(1, T.Rcard(Tracks, 2), 'Rcard');
    Same('4711000000000000=2512', string(AnsiString(Tracks)), 'Rcard reads what was written');
    Same(1, T.Readkey(Keys, 1), 'Readkey');
    Same('1234', string(AnsiString(Keys)), 'keys');
    Same(1, T.SeleExpPort(2, Ord('B')), 'sele_exp_port');
    Same(1, T.SeleCard(7), 'the line is the terminal''s again');
  finally
    T.Free;
  end;
  Finish('a terminal object serves every subsystem on its own line');

  for F := Low(FailedOpenings) to High(FailedOpenings) do
    with FailedOpenings[F] do
    begin
      Held := nil;
      if Device = '*' then
        Held := TM7Terminal.Create(test_moltera7.Device);
      try
        try
          if (Device = '') or (Device = '*') then
            TM7Terminal.Create(test_moltera7.Device, Settings).Free
          else
            TM7Terminal.Create(Device, Settings).Free;
          Expect(False, string(Device + ' ' + Settings + ' opened'));
        except
          on E: EM7Error do
          begin
            Same(Result, E.Code, 'result');
            Same('moltera7_open', string(E.FunctionName), 'function');
            Expect(Pos(Reason, E.Reason) > 0, 'reason ' + string(E.Reason));
            Expect(Pos(string(E.Reason), E.Message) > 0, 'the message shows the reason: ' + E.Message);
          end;
        end;
      finally
        Held.Free;
      end;
    end;
  Finish('a failed opening raises EM7Error with its result and reason');

  Same(-1, Init_com('3,9600,n,8,1'), 'Init_com on com3');
  Expect(Pos('open /nonexistent/moltera7-com3: No such file', string(M7LastError)) = 1, 'com3: ' + string(M7LastError));
  T := TM7Terminal.Create(Device);
  try
    Same(1, T.SeleExpPort(2, Ord('B')), 'sele_exp_port');  { which leaves the line closed }
    Same(1, Init_com('1,9600,n,8,1'), 'the process''s terminal takes the line');
    Same(-1, T.SeleCard(7), 'sele_card on a line another holds');
    Expect(Pos('open ' + Device + ': locked by another program', T.LastError) = 1, 'reason ' + string(T.LastError));
    try
      T.Check('sele_card', -1);
      Expect(False, 'Check did not raise');
    except
      on E: EM7Error do
        Same(string(T.LastError), string(E.Reason), 'Check''s reason');
    end;
    close_com;
    Same(1, T.SeleCard(7), 'once the line is free');
    Same('', string(T.LastError), 'no reason after it');
  finally
    T.Free;
  end;
  Finish('failure reasons: the thread''s for the process''s terminal, the terminal''s own for an object');

  T := TM7Terminal.Create(Device);
  Escapes := TEscapes.Create;
  try
    T.SetEscape(Escapes.OnSecondQuestion);
    Same(-5, T.Readkey(Keys, 1), 'Readkey');
    Escapes.Calls := 0;
    Same(-5, T.Rcard(Tracks, 2), 'Rcard');
    T.SetEscape(Escapes.Raises);
    try
      Got := T.Rcard(Tracks, 2);
      Expect(False, 'Rcard did not raise: ' + IntToStr(Got));
    except
      on E: EAbort do
        Same('from the test', E.Message, 'exception');
    end;
    T.SetEscape(nil);
    Same(1, T.Readkey(Keys, 1), 'the next entry');
  finally
    Escapes.Free;
    T.Free;
  end;
  Finish('Escape from a Pascal method ends a terminal object''s waits, and its exception is raised after');

  T := TM7Terminal.Create(Device);
  try
    Same(-5, Cancelled(T, 1), 'Rcard');
    Same(-5, Cancelled(T, 2), 'Readkey');
    T.Cancel;
    Same(1, T.Rcard(Tracks, 2), 'Rcard after a cancel that found no wait');
  finally
    T.Free;
  end;
  Finish('a cancel from another thread ends the wait; one while no wait runs is dropped');

  WriteLn(Passed, ' passed, ', Failed, ' failed');
  Halt(Failed);
end.
