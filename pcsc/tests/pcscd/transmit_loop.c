/* SCardTransmit in a loop, as a C host of pcscd does it: connects to one
 * reader, sends its APDUs in turn COUNT times and checks every response
 * against the one expected. Prints the round trips' median and largest time.
 *
 *   transmit_loop READER COUNT APDU EXPECTED [APDU EXPECTED]...
 *
 * APDU and EXPECTED are hex (spaces allowed). Exit status 0 when every
 * response was as expected, 1 otherwise, 2 for bad arguments. */
#include <string.h>
#include <winscard.h>

#include "loop.h"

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
        apdu_length[p] = loop_hex(argv[3 + 2 * p], apdu[p], sizeof apdu[p]);
        expected_length[p] = loop_hex(argv[4 + 2 * p], expected[p], sizeof expected[p]);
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
        loop_dither();
        const double began = loop_now_us();
        rv = SCardTransmit(card, pci, apdu[p], (DWORD)apdu_length[p], NULL, response, &n);
        took[i] = loop_now_us() - began;
        if (rv != SCARD_S_SUCCESS || n != expected_length[p] || memcmp(response, expected[p], n) != 0) {
            if (wrong++ == 0)
                fprintf(stderr, "transmit_loop: exchange %ld: %s, %lu bytes\n", i + 1, pcsc_stringify_error(rv),
                        (unsigned long)n);
        }
    }
    if (took) loop_report(argv[1], protocol == SCARD_PROTOCOL_T1 ? "T=1, " : "T=0, ", took, total, wrong);
    free(took);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return took && wrong == 0 ? 0 : 1;
}
