// What the suites that call the library from several threads at once
// share: a barrier that starts them at one moment (C++17 has none of its
// own), and a thread's record of its calls and of what it saw amiss.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace m7::test {

// Lets every party go on once all of them have arrived; reusable.
class Barrier {
public:
    explicit Barrier(int parties) : parties_(parties) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int generation = generation_;
        if (++waiting_ == parties_) {
            waiting_ = 0;
            ++generation_;
            all_.notify_all();
            return;
        }
        all_.wait(lock, [&] { return generation != generation_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    const int parties_;
    int waiting_ = 0;
    int generation_ = 0;
};

// A thread's calls, counted, and what was not as expected (the first 20).
class CallLog {
public:
    static constexpr unsigned char kCanary = 0xEE;  // what a buffer holds past what a call may write
    int calls() const { return calls_; }
    const std::vector<std::string>& faults() const { return faults_; }

    // Counts a call and checks its result against those allowed.
    std::int32_t result(const std::string& call, std::int32_t got, std::initializer_list<std::int32_t> allowed) {
        ++calls_;
        if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
            std::ostringstream s;
            s << call << " = " << got << ", expected one of";
            for (std::int32_t a : allowed) s << ' ' << a;
            fault(s.str());
        }
        return got;
    }
    void check(bool ok, const std::string& what) {
        if (!ok) fault(what);
    }
    // `room` bytes at `at`: `want` first, the canary after it.
    void bytes(const std::string& call, const void* at, const std::vector<unsigned char>& want, std::size_t room) {
        const auto* p = static_cast<const unsigned char*>(at);
        for (std::size_t i = 0; i < room; ++i) {
            const unsigned char expected = i < want.size() ? want[i] : kCanary;
            if (p[i] != expected) {
                std::ostringstream s;
                s << call << ": byte " << i << " is " << int{p[i]} << ", expected " << int{expected};
                fault(s.str());
                return;
            }
        }
    }

protected:
    void fault(const std::string& what) {
        if (faults_.size() < 20) faults_.push_back(what);
    }

private:
    int calls_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace m7::test
