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

void FairLock::dispose() {
    if (made_.exchange(0) == 2) reinterpret_cast<Platform*>(storage_)->~Platform();
}

FairLock::Platform* FairLock::platform() {
    static_assert(sizeof(Platform) <= kPlatformSize, "the platform lock must fit the lock's storage");
    static_assert(alignof(Platform) <= 16, "the platform lock needs a stricter alignment");
    auto* p = reinterpret_cast<Platform*>(storage_);
    for (;;) {
        int state = made_.load(std::memory_order_acquire);
        if (state == 2) return p;
        if (state == 0 && made_.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
            new (storage_) Platform;
            made_.store(2, std::memory_order_release);
            return p;
        }
        // Another thread is making it: a few instructions' wait.
    }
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
