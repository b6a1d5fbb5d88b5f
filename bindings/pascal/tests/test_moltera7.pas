{ The Pascal unit through the real library against the demo terminal of
  moltera7-sim, whose pty MOLTERA7_COM1 and MOLTERA7_COM2 name (com3 must
  name a path that does not exist). Prints a line per check and ends with
  'N passed, N failed'; the exit status is the number failed. }
program test_moltera7;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

uses
  SysUtils, DateUtils, moltera7;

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

var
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
begin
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

  WriteLn(Passed, ' passed, ', Failed, ' failed');
  Halt(Failed);
end.
