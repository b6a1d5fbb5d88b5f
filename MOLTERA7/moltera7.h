/* MOLTERA7: driver library for the desktop card terminal on a serial line.
 *
 * Every function runs to completion on the caller's thread and answers with a
 * signed 32-bit result (close_com answers nothing). The 19 functions of the
 * terminal (Init_com to Readkey) serve one terminal for the whole process,
 * and each holds that terminal's lock for its whole call: calls from several
 * threads run one after another, each whole, in the order they came (a
 * waiting call holds the others up meanwhile). A host that drives several
 * terminals, or a terminal from several threads, opens a terminal object
 * for each (moltera7_open, below): calls on different objects run side by
 * side. No call waits for ever: writes that cannot leave the port fail
 * within 1 s plus 12 bit-times a byte.
 *
 * Common results: 1 success; 0 answer refused or missing; -1 port cannot be
 * opened; -3 line settings or time-outs cannot be applied; -8 no handshake
 * answer; -4 no card; -2 card not powered; -5 Escape pressed; -6 argument out
 * of range or no answer in time; -7, -41, -42, -43 as documented per function.
 */
#ifndef MOLTERA7_H
#define MOLTERA7_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MOLTERA7_CALL __stdcall
#else
#define MOLTERA7_CALL
#endif

/* The least room each destination must have. */
#define MOLTERA7_CODE_SIZE 3            /* rd_pwd: 2 or 3 code bytes */
#define MOLTERA7_RESET_ANSWER_SIZE 21   /* restar_cpu_card */
#define MOLTERA7_SELECT_ANSWER_SIZE 301 /* sele_pboc_app */
#define MOLTERA7_PUBLIC_DATA_SIZE 34    /* r_pub_data */
#define MOLTERA7_TRACK_TEXT_SIZE 299    /* Rcard: at most 298 characters and the zero */
#define MOLTERA7_KEY_ENTRY_SIZE 128     /* Readkey: at most 127 characters and the zero */
#define MOLTERA7_MEMORY_MAX 8192        /* rd_ic, wr_ic: the largest card (type 6) */

#ifdef __cplusplus
extern "C" {
#endif

/* Serial link */
int32_t MOLTERA7_CALL Init_com(const char* settings);
void MOLTERA7_CALL close_com(void);
int32_t MOLTERA7_CALL sele_exp_port(int32_t port, int32_t selector);

/* Contact cards */
int32_t MOLTERA7_CALL sele_card(int32_t card_type);
int32_t MOLTERA7_CALL power_on_off(int32_t mode);
int32_t MOLTERA7_CALL sele_area(int32_t area);
int32_t MOLTERA7_CALL rd_ic(int32_t card_type, int32_t start, int32_t length, unsigned char* destination);
int32_t MOLTERA7_CALL wr_ic(int32_t card_type, int32_t start, int32_t length, const char* data);
int32_t MOLTERA7_CALL chk_pwd(int32_t card_type, const char* code_text);
int32_t MOLTERA7_CALL era_cmd(int32_t card_type, int32_t start, int32_t count);
int32_t MOLTERA7_CALL rd_pwd(unsigned char* destination);
int32_t MOLTERA7_CALL wr_pwd(int32_t card_type, const char* code_text);

/* CPU cards */
int32_t MOLTERA7_CALL sele_cpu_card(int32_t slot);
int32_t MOLTERA7_CALL restar_cpu_card(unsigned char* destination);
int32_t MOLTERA7_CALL sele_pboc_app(unsigned char* destination);
int32_t MOLTERA7_CALL r_pub_data(unsigned char* destination);

/* Magnetic stripe */
int32_t MOLTERA7_CALL Rcard(char* buffer, int32_t read_type);
int32_t MOLTERA7_CALL Wcard(char* tracks, int32_t write_type);

/* PIN pad */
int32_t MOLTERA7_CALL Readkey(const char* settings, char* destination, int32_t mode);

/* The library itself. Neither touches the link nor waits for a call that
 * does: both may be asked from any thread at any time.
 * moltera7_version: the library's version, "0.2.0" (as MOLTERA7_VERSION in
 * moltera7_version.h was when the library was built).
 * moltera7_result_text: the words of a result of a function, as the CLI
 * prints them ("no card in the reader" for "rd_ic" and -4; a terminal
 * object's function, "moltera7_rd_ic", has its export's); NULL when the
 * function never gives that result, or names no function that returns one.
 * The texts are constant and stay valid as long as the library is loaded. */
const char* MOLTERA7_CALL moltera7_version(void);
const char* MOLTERA7_CALL moltera7_result_text(const char* function, int32_t result);

/* What failed in the operating system behind the calling thread's last call
 * of the functions above (or of moltera7_open), as one line: the call, the
 * device and the system's reason, e.g. "open /dev/ttyUSB0: Permission
 * denied" (Windows: the failing kernel32 call, its words and its
 * GetLastError number). Copies at most size - 1 characters and a zero into
 * text (nothing when size is 0) and returns the whole line's length; 0 when
 * that call met no such failure (every call starts with none). One per
 * thread: no call on another thread wipes it or waits for it. */
size_t MOLTERA7_CALL moltera7_last_error(char* text, size_t size);

/* Terminal objects: one terminal on a line the host names, for as many
 * terminals as it likes, each usable from its own thread.
 *
 * moltera7_open: opens `device` (a device path such as /dev/ttyUSB0 or a
 * /dev/serial/by-id/... link, rfc2217://HOST:PORT or socket://HOST:PORT on
 * Linux, COM12 or \\.\COM12 on Windows) with `settings` "RATE,PARITY,8,1"
 * (e.g. "9600,n,8,1": RATE any rate the port takes, PARITY n, o or e; any
 * other text is -3), and shakes hands with the terminal. Returns Init_com's
 * results (1, 0, -1, -3; -6 for a NULL argument); *terminal is the new
 * object when the result is 1 and NULL otherwise. Why it failed:
 * moltera7_last_error on the same thread.
 *
 * moltera7_close: cancels the call running on the terminal (if any), waits
 * for it to return, closes the line and frees the object. NULL is ignored.
 * Using a closed terminal is the host's error.
 *
 * moltera7_<export>(terminal, ...): the export of that name on that
 * terminal, with its arguments, results, buffers and bytes on the wire;
 * NULL as the terminal gives -6. Readkey and sele_exp_port work on the
 * terminal's own line (the pad and the port selector belong to it): the port
 * digit of Readkey's settings text is not looked at, and sele_exp_port
 * still refuses a port outside 1 to 4 with -1. Calls on one terminal run
 * one after another, in the order they came; calls on different terminals
 * run at the same time.
 *
 * moltera7_terminal_error: the reason behind the terminal's last call if it
 * failed in the operating system, as moltera7_last_error gives it; cleared
 * as each call on the terminal begins.
 *
 * moltera7_set_escape: the terminal's Escape test, asked while Rcard, Wcard
 * and Readkey wait: nonzero when Escape was pressed; NULL: never pressed.
 * Terminal objects ask only their own query (never the keyboard).
 *
 * moltera7_cancel: from any thread, ends the terminal's running stripe or
 * PIN wait as Escape does (-5, with the bytes sent after Escape) within
 * 10 ms of its return; dropped when no such wait runs. */
typedef struct moltera7_terminal moltera7_terminal;
typedef int(MOLTERA7_CALL* moltera7_escape_test)(void* user);

int32_t MOLTERA7_CALL moltera7_open(const char* device, const char* settings, moltera7_terminal** terminal);
void MOLTERA7_CALL moltera7_close(moltera7_terminal* terminal);
int32_t MOLTERA7_CALL moltera7_sele_card(moltera7_terminal* terminal, int32_t card_type);
int32_t MOLTERA7_CALL moltera7_power_on_off(moltera7_terminal* terminal, int32_t mode);
int32_t MOLTERA7_CALL moltera7_sele_area(moltera7_terminal* terminal, int32_t area);
int32_t MOLTERA7_CALL moltera7_rd_ic(moltera7_terminal* terminal, int32_t card_type, int32_t start, int32_t length,
                                     unsigned char* destination);
int32_t MOLTERA7_CALL moltera7_wr_ic(moltera7_terminal* terminal, int32_t card_type, int32_t start, int32_t length,
                                     const char* data);
int32_t MOLTERA7_CALL moltera7_chk_pwd(moltera7_terminal* terminal, int32_t card_type, const char* code_text);
int32_t MOLTERA7_CALL moltera7_rd_pwd(moltera7_terminal* terminal, unsigned char* destination);
int32_t MOLTERA7_CALL moltera7_wr_pwd(moltera7_terminal* terminal, int32_t card_type, const char* code_text);
int32_t MOLTERA7_CALL moltera7_era_cmd(moltera7_terminal* terminal, int32_t card_type, int32_t start, int32_t count);
int32_t MOLTERA7_CALL moltera7_sele_cpu_card(moltera7_terminal* terminal, int32_t slot);
int32_t MOLTERA7_CALL moltera7_restar_cpu_card(moltera7_terminal* terminal, unsigned char* destination);
int32_t MOLTERA7_CALL moltera7_sele_pboc_app(moltera7_terminal* terminal, unsigned char* destination);
int32_t MOLTERA7_CALL moltera7_r_pub_data(moltera7_terminal* terminal, unsigned char* destination);
int32_t MOLTERA7_CALL moltera7_rcard(moltera7_terminal* terminal, char* buffer, int32_t read_type);
int32_t MOLTERA7_CALL moltera7_wcard(moltera7_terminal* terminal, char* tracks, int32_t write_type);
int32_t MOLTERA7_CALL moltera7_readkey(moltera7_terminal* terminal, const char* settings, char* destination,
                                       int32_t mode);
int32_t MOLTERA7_CALL moltera7_sele_exp_port(moltera7_terminal* terminal, int32_t port, int32_t selector);
size_t MOLTERA7_CALL moltera7_terminal_error(moltera7_terminal* terminal, char* text, size_t size);
void MOLTERA7_CALL moltera7_set_escape(moltera7_terminal* terminal, moltera7_escape_test query, void* user);
void MOLTERA7_CALL moltera7_cancel(moltera7_terminal* terminal);

/* The CPU-card slots for any application.
 *
 * moltera7_cpu_transmit: sends the command APDU `apdu` (4 to 261 bytes: a
 * short APDU) to the card in `slot` (1 to 6) and gives back its whole
 * response, data and status word whatever they are. Before each exchange
 * the link is opened and the card probed as for sele_pboc_app, and the slot
 * selected. The answer carries no length: it ends once at least two bytes
 * have come and the line has stayed quiet for the answer gap, or when no
 * two bytes came within the first-byte limit (moltera7_set_cpu_timing).
 * *response_length is the number of bytes that came; at most `capacity` of
 * them are written. Results: 1 a response of at least two bytes; 0 fewer
 * came; -6 an argument out of range (nothing sent), or a response longer
 * than `capacity` (cut there); -1, -3, -8, -4, -2 as sele_pboc_app.
 *
 * moltera7_cpu_reset: resets the card in `slot` and gives its whole answer
 * to reset (up to MOLTERA7_ATR_SIZE bytes, without the status word that
 * follows it). 1 when the status word is 90 00; 0 otherwise (no card in
 * the slot, no answer), with *atr_length 0; -6 and the results of the
 * transmit as above.
 *
 * moltera7_set_cpu_timing: the answer gap in ms (0: four byte times at the
 * line's rate, at least 10 ms, and at least 50 ms on a network port) and the
 * first-byte limit in ms (1 to 60000; 0: 1000, as the exports wait), for
 * the terminal's later exchanges and resets. 1, or -6 for a value out of
 * range. */
#define MOLTERA7_ATR_SIZE 33
#define MOLTERA7_APDU_MAX 261
int32_t MOLTERA7_CALL moltera7_cpu_transmit(moltera7_terminal* terminal, int32_t slot, const unsigned char* apdu,
                                            int32_t length, unsigned char* response, int32_t capacity,
                                            int32_t* response_length);
int32_t MOLTERA7_CALL moltera7_cpu_reset(moltera7_terminal* terminal, int32_t slot, unsigned char* atr,
                                         int32_t capacity, int32_t* atr_length);
int32_t MOLTERA7_CALL moltera7_set_cpu_timing(moltera7_terminal* terminal, int32_t answer_gap_ms,
                                              int32_t first_byte_ms);

#if !defined(_WIN32)
/* Escape key for the swipe and PIN waits. The query returns nonzero when
 * Escape was pressed (or is down) since its previous call; NULL restores
 * "never pressed". Windows builds ask the keyboard directly instead. */
typedef int (*moltera7_escape_query)(void);
void moltera7_set_escape_query(moltera7_escape_query query);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MOLTERA7_H */
