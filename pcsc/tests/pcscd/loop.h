/* What the two exchange loops share: the pcsc stage's SCardTransmit loop
 * and the bench's floor straight through the library. */
#ifndef M7_PCSC_LOOP_H
#define M7_PCSC_LOOP_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Hex bytes, spaces allowed, into `out`; the count, or (size_t)-1 for bad
 * hex or more than `room` bytes. */
static inline size_t loop_hex(const char* text, unsigned char* out, size_t room) {
    size_t n = 0;
    unsigned int byte;
    int used;
    while (*text) {
        if (*text == ' ') {
            ++text;
            continue;
        }
        if (n == room || sscanf(text, "%2x%n", &byte, &used) != 1 || used != 2) return (size_t)-1;
        out[n++] = (unsigned char)byte;
        text += used;
    }
    return n;
}

static inline double loop_now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* A pause of 0 to 999 us before each exchange, outside its time: the
 * library counts the answer gap in whole milliseconds, so back-to-back
 * exchanges would each start at the same point of a millisecond, and a
 * constant cost of a few tens of us could move every one of them by a
 * whole millisecond, or by none. */
static inline void loop_dither(void) { usleep((useconds_t)(rand() % 1000)); }

static inline int loop_by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* "WHAT: N exchanges, W wrong, EXTRA, mean A us, median M us, largest L us";
 * sorts `took`. */
static inline void loop_report(const char* what, const char* extra, double* took, long n, long wrong) {
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += took[i];
    qsort(took, (size_t)n, sizeof *took, loop_by_value);
    printf("%s: %ld exchanges, %ld wrong, %smean %.0f us, median %.0f us, largest %.0f us\n", what, n, wrong, extra,
           sum / (double)n, took[n / 2], took[n - 1]);
}

#endif
