/* The same exchange as pcsc_transmit_loop, straight through libmoltera7's
 * terminal object: the floor that an exchange through pcscd is measured
 * against.
 *
 *   direct_loop DEVICE SLOT COUNT APDU
 *
 * Prints the median and largest round trip of moltera7_cpu_transmit. */
#include "moltera7.h"
#include "tests/pcscd/loop.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: direct_loop DEVICE SLOT COUNT APDU\n");
        return 2;
    }
    const int slot = atoi(argv[2]);
    const long count = strtol(argv[3], NULL, 10);
    unsigned char apdu[MOLTERA7_APDU_MAX], response[1024];
    const size_t n = loop_hex(argv[4], apdu, sizeof apdu);
    if (n == (size_t)-1 || count < 1 || count > 100000) return 2;
    moltera7_terminal* t = NULL;
    if (moltera7_open(argv[1], "9600,n,8,1", &t) != 1) {
        fprintf(stderr, "direct_loop: cannot open %s\n", argv[1]);
        return 1;
    }
    double* took = calloc((size_t)count, sizeof *took);
    long wrong = 0;
    for (long i = 0; i < count && took; ++i) {
        int32_t got = 0;
        loop_dither();
        const double began = loop_now_us();
        if (moltera7_cpu_transmit(t, slot, apdu, (int32_t)n, response, (int32_t)sizeof response, &got) != 1) ++wrong;
        took[i] = loop_now_us() - began;
    }
    moltera7_close(t);
    if (!took) return 1;
    loop_report("direct", "", took, count, wrong);
    free(took);
    return wrong == 0 ? 0 : 1;
}
