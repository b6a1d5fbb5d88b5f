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
  hand back no length: M7CpuAnswerLength finds it. }
unit moltera7;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

interface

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

{$IFNDEF MSWINDOWS}
procedure moltera7_set_escape_query(Query: TMoltera7EscapeQuery); cdecl; external Moltera7Library;
{$ENDIF}

{ The library's version, '0.1.0'. }
function M7Version: AnsiString;
{ The words of a result ('no card in the reader' for 'rd_ic' and -4); ''
  when the function never gives it. }
function M7ResultText(const FunctionName: AnsiString; Code: Int32): AnsiString;
{ '-4 no card in the reader', as the CLI prints a result. }
function M7Describe(const FunctionName: AnsiString; Code: Int32): AnsiString;
{ Wcard on a copy of Tracks: the caller's string stays as it was. }
function M7Wcard(const Tracks: AnsiString; WriteType: Int32): Int32;
{ How many bytes of a CPU card answer stand in a destination that was
  cleared before the call: up to the first 90 after byte 0, then 90 00. }
function M7CpuAnswerLength(const Area: array of Byte): Integer;

implementation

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
