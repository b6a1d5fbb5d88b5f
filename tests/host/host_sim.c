/* A C host linked with the library, as a host application is, run against
 * the simulator with its demo scenario on the line that MOLTERA7_COM1
 * names. It prints every result and the buffers the library filled, so that
 * the output of one build (another architecture, under an emulator) can be
 * compared byte for byte with that of another.
 *
 * Usage: MOLTERA7_COM1=/dev/pts/N host_sim
 * Exits 0 when every call answered 1. */
#include <stdio.h>
#include <string.h>

#include <moltera7.h>

/* Marks the bytes the library left alone. */
#define UNTOUCHED 0xEE

static int failures = 0;

static void result(const char* call, int32_t r) {
    printf("%s = %d\n", call, (int)r);
    if (r != 1) ++failures;
}

static void bytes(const char* what, const unsigned char* b, size_t n) {
    size_t i;
    printf("%s:", what);
    for (i = 0; i < n; ++i) printf(" %02X", b[i]);
    printf("\n");
}

int main(void) {
    unsigned char memory[64];
    unsigned char answer[301]; /* what sele_pboc_app may fill */

    printf("moltera7 %s\n", moltera7_version());
    result("Init_com", Init_com("1,9600,n,8,1"));

    memset(memory, UNTOUCHED, sizeof memory);
    result("rd_ic", rd_ic(7, 0, (int32_t)sizeof memory, memory));
    bytes("memory", memory, sizeof memory);

    /* The CPU card's answers carry bytes above 7F (the FCI's 84, A5, 88). */
    result("sele_cpu_card", sele_cpu_card(1));
    memset(answer, UNTOUCHED, sizeof answer);
    result("restar_cpu_card", restar_cpu_card(answer));
    bytes("reset", answer, 48);
    memset(answer, UNTOUCHED, sizeof answer);
    result("sele_pboc_app", sele_pboc_app(answer));
    bytes("application", answer, 48);
    memset(answer, UNTOUCHED, sizeof answer);
    result("r_pub_data", r_pub_data(answer));
    bytes("public data", answer, 48);

    close_com();
    return failures == 0 ? 0 : 1;
}
