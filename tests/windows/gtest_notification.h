// Force-included into GoogleTest and the suites of the cross build.
//
// GCC 12's win32 thread model has no std::mutex or std::condition_variable,
// which GoogleTest's own Notification is made of. GoogleTest takes a
// Notification from outside when GTEST_HAS_NOTIFICATION_ is set; only its
// thread helpers use it, and our suites start no threads.
#pragma once

#ifdef __cplusplus
#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { notified_.store(true, std::memory_order_release); }
    void WaitForNotification() {
        while (!notified_.load(std::memory_order_acquire)) {
        }
    }

private:
    std::atomic<bool> notified_{false};
};

}  // namespace internal
}  // namespace testing
#endif
