/* The same exchange as pcsc_transmit_loop, straight through libmoltera7's
 * terminal object: the floor that an exchange through pcscd is measured
 * against.
 *
 *   direct_loop DEVICE SLOT COUNT APDU
 *
 * Prints the median and largest round trip of moltera7_cpu_transmit. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "moltera7.h"

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: direct_loop DEVICE SLOT COUNT APDU\n");
        return 2;
    }
    const int slot = atoi(argv[2]);
    const long count = strtol(argv[3], NULL, 10);
    unsigned char apdu[MOLTERA7_APDU_MAX], response[1024];
    int n = 0;
    for (const char* p = argv[4]; *p && n < MOLTERA7_APDU_MAX;) {
        unsigned int byte;
        int used;
        if (*p == ' ') {
            ++p;
            continue;
        }
        if (sscanf(p, "%2x%n", &byte, &used) != 1) return 2;
        apdu[n++] = (unsigned char)byte;
        p += used;
    }
    if (count < 1 || count > 100000) return 2;
    moltera7_terminal* t = NULL;
    if (moltera7_open(argv[1], "9600,n,8,1", &t) != 1) {
        fprintf(stderr, "direct_loop: cannot open %s\n", argv[1]);
        return 1;
    }
    double* took = calloc((size_t)count, sizeof *took);
    long wrong = 0;
    for (long i = 0; i < count && took; ++i) {
        int32_t got = 0;
        const double began = now_us();
        if (moltera7_cpu_transmit(t, slot, apdu, n, response, (int32_t)sizeof response, &got) != 1) ++wrong;
        took[i] = now_us() - began;
    }
    moltera7_close(t);
    if (!took) return 1;
    qsort(took, (size_t)count, sizeof *took, by_value);
    printf("direct: %ld exchanges, %ld failed, median %.0f us, largest %.0f us\n", count, wrong, took[count / 2],
           took[count - 1]);
    free(took);
    return wrong == 0 ? 0 : 1;
}
