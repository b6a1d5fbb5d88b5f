// The APDU exchange of a terminal object against the simulator pacing its
// answers at the line's rate: a SELECT of the card's directory, n times,
// each a whole moltera7_cpu_transmit (reopening, card probe, slot, the APDU,
// the answer ended by its quiet gap). Its time beside the floor the terminal
// sets: every byte the terminal sends at 9600 baud 8N1 (the handshake's two,
// the probe's five, the response), the answer gap, and 2 ms.
//
//   moltera7_cpu_exchange --port PATH [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moltera7.h"

int main(int argc, char** argv) {
    const char* port = nullptr;
    int reps = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    }
    if (!port || reps < 1) {
        std::fprintf(stderr, "usage: moltera7_cpu_exchange --port PATH [--reps N]\n");
        return 2;
    }
    moltera7_terminal* t = nullptr;
    if (moltera7_open(port, "9600,n,8,1", &t) != 1) {
        std::fprintf(stderr, "moltera7_cpu_exchange: %s does not answer\n", port);
        return 1;
    }
    const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01};
    std::vector<double> us;
    int wrong = 0;
    std::int32_t length = 0;
    for (int i = 0; i < reps; ++i) {
        unsigned char response[300];
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t r = moltera7_cpu_transmit(t, 1, select, sizeof select, response, sizeof response, &length);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (r != 1 || length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) ++wrong;
    }
    moltera7_close(t);
    std::sort(us.begin(), us.end());
    constexpr double kByteUs = 10 * 1e6 / 9600;  // start bit, 8 data bits, one stop bit
    constexpr double kGapUs = 10000;              // the default gap at 9600 baud
    const double floor_us = (2 + 5 + length) * kByteUs + kGapUs + 2000;
    std::printf("cpu_exchange\tSELECT at 9600 baud\tmedian=%.0f min=%.0f p99=%.0f n=%d wrong=%d response=%d "
                "bound=%.0f\n",
                us[us.size() / 2], us.front(), us[us.size() * 99 / 100], reps, wrong, static_cast<int>(length),
                floor_us);
    return wrong == 0 ? 0 : 1;
}
