/* MOLTERA7: driver library for the desktop card terminal on a serial line.
 *
 * Every function runs to completion on the caller's thread and answers with a
 * signed 32-bit result (close_com answers nothing). The library keeps one
 * link to the terminal for the whole process, and every function holds one
 * process-wide lock for its whole call: calls from several threads run one
 * after another, each whole (a waiting call holds the others up meanwhile).
 * No call waits for ever: writes that cannot leave the port fail within
 * 1 s plus 12 bit-times a byte.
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
 * moltera7_version: the library's version, "0.1.0" (as MOLTERA7_VERSION in
 * moltera7_version.h was when the library was built).
 * moltera7_result_text: the words of a result of a function, as the CLI
 * prints them ("no card in the reader" for "rd_ic" and -4); NULL when the
 * function never gives that result, or names no function that returns one.
 * The texts are constant and stay valid as long as the library is loaded. */
const char* MOLTERA7_CALL moltera7_version(void);
const char* MOLTERA7_CALL moltera7_result_text(const char* function, int32_t result);

#if !defined(_WIN32)
/* Escape key for the swipe and PIN waits. The query returns nonzero when
 * Escape was pressed (or is down) since its previous call; NULL restores
 * "never pressed". Windows builds ask the keyboard directly instead. */
typedef int (*moltera7_escape_query)(void);
void moltera7_set_escape_query(moltera7_escape_query query);

/* What failed in the operating system behind the last call's result, as one
 * line: the call, the device and the system's reason, e.g.
 * "open /dev/ttyUSB0: Permission denied". Copies at most size - 1
 * characters and a zero into text (nothing when size is 0) and returns the
 * whole line's length; 0 when the last call met no such failure (every
 * other function starts with none). One per process. */
size_t moltera7_last_error(char* text, size_t size);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MOLTERA7_H */
