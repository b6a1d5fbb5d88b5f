// The build's provider with every read and write stamped and counted, so
// that a benchmark can see when the library picked up a byte and how many
// bytes crossed the line each way. One clock reading per call: nothing the
// measured waits would notice.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/clock.h"
#include "os/ops.h"

namespace m7::bench {

struct StampedCall {
    Nanos start;
    Nanos end;
    std::uint32_t asked;  // bytes asked for (read) or given (write)
    std::uint32_t moved;  // bytes that came (read) or went (write)
};

struct WireRecord {
    std::vector<StampedCall> reads;
    std::vector<StampedCall> writes;
    std::uint64_t bytes_in = 0;   // terminal to host
    std::uint64_t bytes_out = 0;  // host to terminal
    void clear() {
        reads.clear();  // the room reserved stays, so no run pays for growing it
        writes.clear();
        bytes_in = bytes_out = 0;
    }
};

// Puts the stamping table in force over the build's default provider.
void install_stamped_os();
// Back to the default provider.
void remove_stamped_os();
WireRecord& wire_record();

}  // namespace m7::bench
