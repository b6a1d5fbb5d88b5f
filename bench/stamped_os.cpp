/*
 * Copies the default provider's table, swaps in wrappers that forward each read and write to that
 * provider and log it in one shared record, which stays readable after removal.
 */
#include "bench/stamped_os.h"

namespace m7::bench {
namespace {

WireRecord g_record;
OsOps g_table;

bool stamped_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    // Counted locally, so the record gets its figure even when the caller passes a null `got`.
    std::uint32_t n = 0;
    const Nanos start = now_ns();
    const bool ok = default_os().read(h, data, count, &n);
    g_record.reads.push_back({start, now_ns(), count, n});
    g_record.bytes_in += n;
    if (got) *got = n;
    return ok;
}

// Either kind of write: the card frame's bytes go out queued.
template <bool kQueued>
bool stamped_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    std::uint32_t n = 0;
    const Nanos start = now_ns();
    const bool ok = (kQueued ? default_os().write_queued : default_os().write)(h, data, count, &n);
    g_record.writes.push_back({start, now_ns(), count, n});
    g_record.bytes_out += n;
    if (written) *written = n;
    return ok;
}

}  // namespace

void install_stamped_os() {
    g_table = default_os();
    g_table.read = stamped_read;
    g_table.write = stamped_write<false>;
    // A null entry stays null; the wrapper would otherwise call through it.
    g_table.write_queued = g_table.write_queued ? stamped_write<true> : nullptr;
    // Room for 65536 calls each way before push_back must reallocate.
    g_record.reads.reserve(1 << 16);
    g_record.writes.reserve(1 << 16);
    set_os(&g_table);
}

void remove_stamped_os() { set_os(nullptr); }

WireRecord& wire_record() { return g_record; }

}  // namespace m7::bench
