// A recursive lock that serves its waiters in the order they came.
//
// A plain mutex lets the thread that just let go take it again before a
// waiter wakes: a thread calling in a loop then starves the others for as
// long as it likes. Here each thread that has to wait draws a ticket and is
// served in ticket order; the thread that holds the lock may take it again
// (an Escape query may call back into the library on the waiting thread).
//
// Usable from static constructors and DllMain alike: the platform lock
// behind it is made on first use and never torn down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace m7 {

// Constant-initialised, with nothing to tear down at exit: the exports' lock
// may be taken while the process ends. Its platform lock lives inside it (no
// allocation, so a library unloaded with dlclose leaves nothing behind); a
// lock that goes away earlier tears it down with dispose().
class FairLock {
public:
    constexpr FairLock() noexcept {}
    // Only once nobody holds it or waits for it.
    void dispose();
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    void lock();
    void unlock();
    // Whether the calling thread holds it.
    bool held_here() const;

    struct Platform;

private:
    Platform* platform();

    static constexpr std::size_t kPlatformSize = 128;
    alignas(16) unsigned char storage_[kPlatformSize] = {};
    std::atomic<int> made_{0};  // 0 not made, 1 being made, 2 ready
    std::atomic<std::uintptr_t> owner_{0};  // the holder's thread key; 0 when free
    unsigned depth_ = 0;                     // the holder's nesting; the holder's own
    std::uint64_t next_ticket_ = 0;          // under the platform lock
    std::uint64_t serving_ = 0;              // under the platform lock
};

// A key for the calling thread, unique among the threads alive.
std::uintptr_t this_thread_key();

}  // namespace m7
