{ The MOLTERA7 card terminal for Delphi and Free Pascal hosts: the exports
  of MOLTERA7.dll (Windows, stdcall: 32-bit or 64-bit, where x64
  has one calling convention and the compiler ignores stdcall) and libmoltera7.so (Linux,
  cdecl) as external declarations, with the library's own names, and a few
  helpers for the traps of calling them by hand.

  Texts are zero-terminated 8-bit strings (PAnsiChar). Every parameter the
  library writes into wants the caller's own writable room of the size
  moltera7.h names: a local array, never a PAnsiChar cast of a string
  literal or constant, which may stand in read-only memory. Wcard writes
  into its text: M7Wcard hands it a copy. The CPU card answers and rd_pwd
  hand back no length: M7CpuAnswerLength finds it.

  TM7Terminal is a terminal object (moltera7_open): a terminal on the device
  the host names, with a link, a lock and an Escape test of its own, its
  methods the exports on it. EM7Error carries a failed call's result and
  the operating system's reason behind it. }
unit moltera7;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

interface

uses
  SysUtils;

const
{$IFDEF MSWINDOWS}
  Moltera7Library = 'MOLTERA7.dll';
{$ELSE}
  Moltera7Library = 'moltera7';
{$ENDIF}

  { The least room each destination must have. }
  MOLTERA7_CODE_SIZE = 3;             { rd_pwd: 2 or 3 code bytes }
  MOLTERA7_RESET_ANSWER_SIZE = 21;    { restar_cpu_card }
  MOLTERA7_SELECT_ANSWER_SIZE = 301;  { sele_pboc_app }
  MOLTERA7_PUBLIC_DATA_SIZE = 34;     { r_pub_data }
  MOLTERA7_TRACK_TEXT_SIZE = 299;     { Rcard }
  MOLTERA7_KEY_ENTRY_SIZE = 128;      { Readkey }

type
  { Returns nonzero when Escape was pressed since its previous call. Linux
    only: the Windows DLL reads the keyboard itself. It runs inside the
    library's wait: it must not raise. }
  TMoltera7EscapeQuery = function: Integer; cdecl;
  { A terminal object: the library's own pointer, never looked into. }
  PMoltera7Terminal = Pointer;
  { A terminal object's Escape test, given the pointer it was set with. }
  TMoltera7EscapeTest = function(User: Pointer): Integer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};

{ Serial link }
function Init_com(Settings: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
procedure close_com; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function sele_exp_port(Port, Selector: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ Contact cards }
function sele_card(CardType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function power_on_off(Mode: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function sele_area(Area: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function rd_ic(CardType, Start, Length: Int32; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function wr_ic(CardType, Start, Length: Int32; Data: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function chk_pwd(CardType: Int32; CodeText: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function era_cmd(CardType, Start, Count: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function rd_pwd(Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function wr_pwd(CardType: Int32; CodeText: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ CPU cards }
function sele_cpu_card(Slot: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function restar_cpu_card(Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function sele_pboc_app(Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function r_pub_data(Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ Magnetic stripe. Wcard changes the first 'a' of Tracks in place. }
function Rcard(Buffer: PAnsiChar; ReadType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function Wcard(Tracks: PAnsiChar; WriteType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ PIN pad }
function Readkey(Settings, Destination: PAnsiChar; Mode: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ The library itself: constant texts, never to be freed; nil from
  moltera7_result_text when the function never gives that result. }
function moltera7_version: PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_result_text(FunctionName: PAnsiChar; Code: Int32): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{ What the system said behind the calling thread's last call: copies at
  most Size - 1 characters and a zero, returns the whole line's length. }
function moltera7_last_error(Text: PAnsiChar; Size: SizeUInt): SizeUInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

{$IFNDEF MSWINDOWS}
procedure moltera7_set_escape_query(Query: TMoltera7EscapeQuery); cdecl; external Moltera7Library;
{$ENDIF}

{ Terminal objects: the exports above, each on a terminal of its own, and
  the CPU card exchange of any application (see moltera7.h). }
function moltera7_open(Device, Settings: PAnsiChar; out Terminal: PMoltera7Terminal): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
procedure moltera7_close(Terminal: PMoltera7Terminal); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_sele_card(Terminal: PMoltera7Terminal; CardType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_power_on_off(Terminal: PMoltera7Terminal; Mode: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_sele_area(Terminal: PMoltera7Terminal; Area: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_rd_ic(Terminal: PMoltera7Terminal; CardType, Start, Length: Int32; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_wr_ic(Terminal: PMoltera7Terminal; CardType, Start, Length: Int32; Data: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_chk_pwd(Terminal: PMoltera7Terminal; CardType: Int32; CodeText: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_rd_pwd(Terminal: PMoltera7Terminal; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_wr_pwd(Terminal: PMoltera7Terminal; CardType: Int32; CodeText: PAnsiChar): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_era_cmd(Terminal: PMoltera7Terminal; CardType, Start, Count: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_sele_cpu_card(Terminal: PMoltera7Terminal; Slot: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_restar_cpu_card(Terminal: PMoltera7Terminal; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_sele_pboc_app(Terminal: PMoltera7Terminal; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_r_pub_data(Terminal: PMoltera7Terminal; Destination: PByte): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_rcard(Terminal: PMoltera7Terminal; Buffer: PAnsiChar; ReadType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_wcard(Terminal: PMoltera7Terminal; Tracks: PAnsiChar; WriteType: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_readkey(Terminal: PMoltera7Terminal; Settings, Destination: PAnsiChar; Mode: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_sele_exp_port(Terminal: PMoltera7Terminal; Port, Selector: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_terminal_error(Terminal: PMoltera7Terminal; Text: PAnsiChar; Size: SizeUInt): SizeUInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
procedure moltera7_set_escape(Terminal: PMoltera7Terminal; Query: TMoltera7EscapeTest; User: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
procedure moltera7_cancel(Terminal: PMoltera7Terminal); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_cpu_transmit(Terminal: PMoltera7Terminal; Slot: Int32; Apdu: PByte; Length: Int32; Response: PByte; Capacity: Int32; out ResponseLength: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_cpu_reset(Terminal: PMoltera7Terminal; Slot: Int32; Atr: PByte; Capacity: Int32; out AtrLength: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;
function moltera7_set_cpu_timing(Terminal: PMoltera7Terminal; AnswerGapMs, FirstByteMs: Int32): Int32; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external Moltera7Library;

const
  MOLTERA7_ATR_SIZE = 33;      { moltera7_cpu_reset }
  MOLTERA7_APDU_MAX = 261;     { moltera7_cpu_transmit: a short command APDU }

type
  { A failed opening or call: the function, its result and the operating
    system's reason behind it ('' when it said none). }
  EM7Error = class(Exception)
  public
    FunctionName: AnsiString;
    Code: Int32;
    Reason: AnsiString;
    { The words are those of WordsOf's result, by default the function's. }
    constructor Create(const AFunctionName: AnsiString; ACode: Int32; const AReason: AnsiString;
      const WordsOf: AnsiString = '');
  end;

  { True when Escape was pressed since the previous question. An exception
    in it ends the wait as Escape does and is raised again once the call has
    returned. }
  TM7EscapeFunction = function: Boolean of object;

  { A terminal object. Create opens the device (/dev/ttyUSB0, COM12, ...)
    with settings 'RATE,PARITY,8,1' and shakes hands, raising EM7Error when
    that fails; Free closes it: only once no call runs on it (Cancel ends a
    waiting one from another thread). The methods are the exports on this
    terminal, with their arguments and results; LastError is the system's
    reason behind the last call's failure, Check raises it. }
  TM7Terminal = class
  private
    FHandle: PMoltera7Terminal;
    FEscape: TM7EscapeFunction;
    FDevice, FSettings: AnsiString;
    function Waited(Code: Int32): Int32;
  public
    constructor Create(const Device: AnsiString; const Settings: AnsiString = '9600,n,8,1');
    destructor Destroy; override;
    function LastError: AnsiString;
    { Code when it is 1; EM7Error with the words and the reason otherwise. }
    function Check(const FunctionName: AnsiString; Code: Int32): Int32;
    procedure Cancel;
    { nil: never pressed. Terminal objects ask only their own test. }
    procedure SetEscape(Query: TM7EscapeFunction);
    function SeleCard(CardType: Int32): Int32;
    function PowerOnOff(Mode: Int32): Int32;
    function SeleArea(Area: Int32): Int32;
    function RdIc(CardType, Start, Length: Int32; Destination: PByte): Int32;
    function WrIc(CardType, Start, Length: Int32; Data: PAnsiChar): Int32;
    function ChkPwd(CardType: Int32; CodeText: PAnsiChar): Int32;
    function RdPwd(Destination: PByte): Int32;
    function WrPwd(CardType: Int32; CodeText: PAnsiChar): Int32;
    function EraCmd(CardType, Start, Count: Int32): Int32;
    function SeleCpuCard(Slot: Int32): Int32;
    function RestarCpuCard(Destination: PByte): Int32;
    function SelePbocApp(Destination: PByte): Int32;
    function RPubData(Destination: PByte): Int32;
    function Rcard(Buffer: PAnsiChar; ReadType: Int32): Int32;
    { On a copy of Tracks: the caller's string stays as it was. }
    function Wcard(const Tracks: AnsiString; WriteType: Int32): Int32;
    { The pad on this terminal's own line, at its own rate and parity. }
    function Readkey(Destination: PAnsiChar; Mode: Int32): Int32; overload;
    function Readkey(PadSettings, Destination: PAnsiChar; Mode: Int32): Int32; overload;
    function SeleExpPort(Port, Selector: Int32): Int32;
    function CpuTransmit(Slot: Int32; const Apdu: array of Byte; Response: PByte; Capacity: Int32;
      out ResponseLength: Int32): Int32;
    function CpuReset(Slot: Int32; Atr: PByte; Capacity: Int32; out AtrLength: Int32): Int32;
    function SetCpuTiming(AnswerGapMs, FirstByteMs: Int32): Int32;
    property Device: AnsiString read FDevice;
    property Settings: AnsiString read FSettings;
  end;

{ The library's version, '0.2.0'. }
function M7Version: AnsiString;
{ The words of a result ('no card in the reader' for 'rd_ic' and -4); ''
  when the function never gives it. }
function M7ResultText(const FunctionName: AnsiString; Code: Int32): AnsiString;
{ What the system said behind this thread's last call (moltera7_last_error). }
function M7LastError: AnsiString;
{ '-4 no card in the reader', as the CLI prints a result. }
function M7Describe(const FunctionName: AnsiString; Code: Int32): AnsiString;
{ Wcard on a copy of Tracks: the caller's string stays as it was. }
function M7Wcard(const Tracks: AnsiString; WriteType: Int32): Int32;
{ How many bytes of a CPU card answer stand in a destination that was
  cleared before the call: up to the first 90 after byte 0, then 90 00. }
function M7CpuAnswerLength(const Area: array of Byte): Integer;

implementation

{ A failure record's whole line, however long it is: the thread's for nil,
  else the terminal's. }
function FailureText(Terminal: PMoltera7Terminal): AnsiString;
var
  Room, Length: SizeUInt;
begin
  Room := 256;
  repeat
    SetLength(Result, Room);
    if Terminal = nil then
      Length := moltera7_last_error(PAnsiChar(Result), Room)
    else
      Length := moltera7_terminal_error(Terminal, PAnsiChar(Result), Room);
    if Length < Room then
    begin
      SetLength(Result, Length);
      Exit;
    end;
    Room := Length + 1;
  until False;
end;

function M7LastError: AnsiString;
begin
  Result := FailureText(nil);
end;

constructor EM7Error.Create(const AFunctionName: AnsiString; ACode: Int32; const AReason: AnsiString;
  const WordsOf: AnsiString);
var
  Words: AnsiString;
begin
  if WordsOf = '' then
    Words := AFunctionName + ': ' + M7Describe(AFunctionName, ACode)
  else
    Words := AFunctionName + ': ' + M7Describe(WordsOf, ACode);
  if AReason <> '' then
    Words := Words + ' (' + AReason + ')';
  inherited Create(string(Words));
  FunctionName := AFunctionName;
  Code := ACode;
  Reason := AReason;
end;

threadvar
  { What an Escape test raised during the running wait of this thread. }
  EscapeError: TObject;

function AskEscape(User: Pointer): Integer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
var
  T: TM7Terminal;
begin
  Result := 0;
  T := TM7Terminal(User);
  try
    if Assigned(T.FEscape) and T.FEscape() then
      Result := 1;
  except
    { Nothing may unwind through the library's frames. }
    if EscapeError = nil then
      EscapeError := TObject(AcquireExceptionObject);
    Result := 1;
  end;
end;

constructor TM7Terminal.Create(const Device: AnsiString; const Settings: AnsiString);
var
  Code: Int32;
begin
  inherited Create;
  FDevice := Device;
  FSettings := Settings;
  Code := moltera7_open(PAnsiChar(Device), PAnsiChar(Settings), FHandle);
  { The opening gives Init_com's results; why it failed is the thread's. }
  if Code <> 1 then
    raise EM7Error.Create('moltera7_open', Code, M7LastError, 'Init_com');
end;

destructor TM7Terminal.Destroy;
begin
  if FHandle <> nil then
    moltera7_close(FHandle);
  inherited Destroy;
end;

function TM7Terminal.LastError: AnsiString;
begin
  Result := FailureText(FHandle);
end;

function TM7Terminal.Check(const FunctionName: AnsiString; Code: Int32): Int32;
begin
  if Code <> 1 then
    raise EM7Error.Create(FunctionName, Code, LastError);
  Result := Code;
end;

procedure TM7Terminal.Cancel;
begin
  moltera7_cancel(FHandle);
end;

procedure TM7Terminal.SetEscape(Query: TM7EscapeFunction);
begin
  FEscape := Query;
  if Assigned(Query) then
    moltera7_set_escape(FHandle, AskEscape, Self)
  else
    moltera7_set_escape(FHandle, nil, nil);
end;

function TM7Terminal.Waited(Code: Int32): Int32;
var
  Error: TObject;
begin
  Error := EscapeError;
  EscapeError := nil;
  if Error <> nil then
    raise Error;
  Result := Code;
end;

function TM7Terminal.SeleCard(CardType: Int32): Int32;
begin
  Result := moltera7_sele_card(FHandle, CardType);
end;

function TM7Terminal.PowerOnOff(Mode: Int32): Int32;
begin
  Result := moltera7_power_on_off(FHandle, Mode);
end;

function TM7Terminal.SeleArea(Area: Int32): Int32;
begin
  Result := moltera7_sele_area(FHandle, Area);
end;

function TM7Terminal.RdIc(CardType, Start, Length: Int32; Destination: PByte): Int32;
begin
  Result := moltera7_rd_ic(FHandle, CardType, Start, Length, Destination);
end;

function TM7Terminal.WrIc(CardType, Start, Length: Int32; Data: PAnsiChar): Int32;
begin
  Result := moltera7_wr_ic(FHandle, CardType, Start, Length, Data);
end;

function TM7Terminal.ChkPwd(CardType: Int32; CodeText: PAnsiChar): Int32;
begin
  Result := moltera7_chk_pwd(FHandle, CardType, CodeText);
end;

function TM7Terminal.RdPwd(Destination: PByte): Int32;
begin
  Result := moltera7_rd_pwd(FHandle, Destination);
end;

function TM7Terminal.WrPwd(CardType: Int32; CodeText: PAnsiChar): Int32;
begin
  Result := moltera7_wr_pwd(FHandle, CardType, CodeText);
end;

function TM7Terminal.EraCmd(CardType, Start, Count: Int32): Int32;
begin
  Result := moltera7_era_cmd(FHandle, CardType, Start, Count);
end;

function TM7Terminal.SeleCpuCard(Slot: Int32): Int32;
begin
  Result := moltera7_sele_cpu_card(FHandle, Slot);
end;

function TM7Terminal.RestarCpuCard(Destination: PByte): Int32;
begin
  Result := moltera7_restar_cpu_card(FHandle, Destination);
end;

function TM7Terminal.SelePbocApp(Destination: PByte): Int32;
begin
  Result := moltera7_sele_pboc_app(FHandle, Destination);
end;

function TM7Terminal.RPubData(Destination: PByte): Int32;
begin
  Result := moltera7_r_pub_data(FHandle, Destination);
end;

function TM7Terminal.Rcard(Buffer: PAnsiChar; ReadType: Int32): Int32;
begin
  EscapeError := nil;
  Result := Waited(moltera7_rcard(FHandle, Buffer, ReadType));
end;

function TM7Terminal.Wcard(const Tracks: AnsiString; WriteType: Int32): Int32;
var
  Copy: array of AnsiChar;
begin
  SetLength(Copy, System.Length(Tracks) + 1);  { zero-filled: the terminator comes with it }
  if System.Length(Tracks) > 0 then
    Move(Tracks[1], Copy[0], System.Length(Tracks));
  EscapeError := nil;
  Result := Waited(moltera7_wcard(FHandle, @Copy[0], WriteType));
end;

function TM7Terminal.Readkey(Destination: PAnsiChar; Mode: Int32): Int32;
begin
  { The port digit is not looked at: the pad is on the terminal's line. }
  Result := Readkey(PAnsiChar('1,' + FSettings), Destination, Mode);
end;

function TM7Terminal.Readkey(PadSettings, Destination: PAnsiChar; Mode: Int32): Int32;
begin
  EscapeError := nil;
  Result := Waited(moltera7_readkey(FHandle, PadSettings, Destination, Mode));
end;

function TM7Terminal.SeleExpPort(Port, Selector: Int32): Int32;
begin
  Result := moltera7_sele_exp_port(FHandle, Port, Selector);
end;

function TM7Terminal.CpuTransmit(Slot: Int32; const Apdu: array of Byte; Response: PByte; Capacity: Int32;
  out ResponseLength: Int32): Int32;
begin
  Result := moltera7_cpu_transmit(FHandle, Slot, @Apdu[0], System.Length(Apdu), Response, Capacity, ResponseLength);
end;

function TM7Terminal.CpuReset(Slot: Int32; Atr: PByte; Capacity: Int32; out AtrLength: Int32): Int32;
begin
  Result := moltera7_cpu_reset(FHandle, Slot, Atr, Capacity, AtrLength);
end;

function TM7Terminal.SetCpuTiming(AnswerGapMs, FirstByteMs: Int32): Int32;
begin
  Result := moltera7_set_cpu_timing(FHandle, AnswerGapMs, FirstByteMs);
end;

function M7Version: AnsiString;
begin
  Result := AnsiString(moltera7_version);
end;

function M7ResultText(const FunctionName: AnsiString; Code: Int32): AnsiString;
var
  Words: PAnsiChar;
begin
  Words := moltera7_result_text(PAnsiChar(FunctionName), Code);
  if Words = nil then
    Result := ''
  else
    Result := AnsiString(Words);
end;

function M7Describe(const FunctionName: AnsiString; Code: Int32): AnsiString;
var
  Words, Number: AnsiString;
begin
  Words := M7ResultText(FunctionName, Code);
  if Words = '' then
    Words := 'a result ' + FunctionName + ' does not give';
  Str(Code, Number);
  Result := Number + ' ' + Words;
end;

function M7Wcard(const Tracks: AnsiString; WriteType: Int32): Int32;
var
  Copy: array of AnsiChar;
begin
  SetLength(Copy, Length(Tracks) + 1);  { zero-filled: the terminator comes with it }
  if Length(Tracks) > 0 then
    Move(Tracks[1], Copy[0], Length(Tracks));
  Result := Wcard(@Copy[0], WriteType);
end;

function M7CpuAnswerLength(const Area: array of Byte): Integer;
var
  I: Integer;
begin
  for I := 1 to High(Area) - 1 do
    if Area[I] = $90 then
      Exit(I + 2);
  if (Length(Area) >= 2) and (Area[0] = $90) and (Area[1] = 0) then
    Result := 2
  else
    Result := 0;
end;

end.
