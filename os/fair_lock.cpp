#include "os/fair_lock.h"

#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace m7 {

namespace {
thread_local unsigned char t_key_anchor = 0;
}  // namespace

std::uintptr_t this_thread_key() { return reinterpret_cast<std::uintptr_t>(&t_key_anchor); }

#if defined(_WIN32)
struct FairLock::Platform {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE turn = CONDITION_VARIABLE_INIT;
    void enter() { AcquireSRWLockExclusive(&lock); }
    void leave() { ReleaseSRWLockExclusive(&lock); }
    void wait() { SleepConditionVariableSRW(&turn, &lock, INFINITE, 0); }
    void wake_all() { WakeAllConditionVariable(&turn); }
};
#else
struct FairLock::Platform {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
    void enter() { pthread_mutex_lock(&lock); }
    void leave() { pthread_mutex_unlock(&lock); }
    void wait() { pthread_cond_wait(&turn, &lock); }
    void wake_all() { pthread_cond_broadcast(&turn); }
};
#endif

namespace {
// What the locks share when no record of their own can be had.
FairLock::Platform& shared_platform() {
    static FairLock::Platform shared;
    return shared;
}
}  // namespace

void FairLock::dispose() {
    Platform* p = platform_.exchange(nullptr);
    if (p != &shared_platform()) delete p;
}

FairLock::Platform* FairLock::platform() {
    Platform* p = platform_.load(std::memory_order_acquire);
    if (p) return p;
    // Both primitives initialise statically, so a record made by two threads
    // at once costs only the loser's allocation; short of memory, the locks
    // share one record (correct, only less independent).
    Platform* made = new (std::nothrow) Platform;
    if (!made) made = &shared_platform();
    if (platform_.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return made;
    if (made != &shared_platform()) delete made;
    return p;
}

bool FairLock::held_here() const { return owner_.load(std::memory_order_relaxed) == this_thread_key(); }

void FairLock::lock() {
    const std::uintptr_t me = this_thread_key();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    Platform& p = *platform();
    p.enter();
    const std::uint64_t ticket = next_ticket_++;
    while (serving_ != ticket) p.wait();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    p.leave();
}

void FairLock::unlock() {
    if (--depth_ > 0) return;
    Platform& p = *platform();
    p.enter();
    owner_.store(0, std::memory_order_relaxed);
    ++serving_;
    p.wake_all();
    p.leave();
}

}  // namespace m7
