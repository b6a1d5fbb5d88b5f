/* SCardTransmit in a loop, as a C host of pcscd does it: connects to one
 * reader, sends its APDUs in turn COUNT times and checks every response
 * against the one expected. Prints the round trips' median and largest time.
 *
 *   transmit_loop READER COUNT APDU EXPECTED [APDU EXPECTED]...
 *
 * APDU and EXPECTED are hex (spaces allowed). Exit status 0 when every
 * response was as expected, 1 otherwise, 2 for bad arguments. */
#include <winscard.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static size_t from_hex(const char* text, unsigned char* out, size_t room) {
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

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

#define MAX_PAIRS 8

int main(int argc, char** argv) {
    const int pairs = (argc - 3) / 2;
    if (argc < 5 || (argc - 3) % 2 != 0 || pairs > MAX_PAIRS) {
        fprintf(stderr, "usage: transmit_loop READER COUNT APDU EXPECTED [APDU EXPECTED]...\n");
        return 2;
    }
    const long count = strtol(argv[2], NULL, 10);
    unsigned char apdu[MAX_PAIRS][300], expected[MAX_PAIRS][300], response[1024];
    size_t apdu_length[MAX_PAIRS], expected_length[MAX_PAIRS];
    for (int p = 0; p < pairs; ++p) {
        apdu_length[p] = from_hex(argv[3 + 2 * p], apdu[p], sizeof apdu[p]);
        expected_length[p] = from_hex(argv[4 + 2 * p], expected[p], sizeof expected[p]);
        if (apdu_length[p] == (size_t)-1 || expected_length[p] == (size_t)-1) {
            fprintf(stderr, "transmit_loop: bad hex in '%s' or '%s'\n", argv[3 + 2 * p], argv[4 + 2 * p]);
            return 2;
        }
    }
    if (count < 1 || count > 100000) {
        fprintf(stderr, "transmit_loop: COUNT is 1 to 100000\n");
        return 2;
    }
    SCARDCONTEXT context;
    SCARDHANDLE card;
    DWORD protocol;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
    if (rv == SCARD_S_SUCCESS)
        rv = SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol);
    if (rv != SCARD_S_SUCCESS) {
        fprintf(stderr, "transmit_loop: %s: %s\n", argv[1], pcsc_stringify_error(rv));
        return 1;
    }
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const long total = count * pairs;
    double* took = calloc((size_t)total, sizeof *took);
    long wrong = 0;
    for (long i = 0; i < total && took; ++i) {
        const int p = (int)(i % pairs);
        DWORD n = sizeof response;
        const double began = now_us();
        rv = SCardTransmit(card, pci, apdu[p], (DWORD)apdu_length[p], NULL, response, &n);
        took[i] = now_us() - began;
        if (rv != SCARD_S_SUCCESS || n != expected_length[p] || memcmp(response, expected[p], n) != 0) {
            if (wrong++ == 0)
                fprintf(stderr, "transmit_loop: exchange %ld: %s, %lu bytes\n", i + 1, pcsc_stringify_error(rv),
                        (unsigned long)n);
        }
    }
    if (took) {
        qsort(took, (size_t)total, sizeof *took, by_value);
        printf("%s: %ld exchanges, %ld wrong, T=%d, median %.0f us, largest %.0f us\n", argv[1], total, wrong,
               protocol == SCARD_PROTOCOL_T1 ? 1 : 0, took[total / 2], took[total - 1]);
    }
    free(took);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return took && wrong == 0 ? 0 : 1;
}
