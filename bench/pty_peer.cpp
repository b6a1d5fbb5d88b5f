#include "bench/pty_peer.h"

#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <new>

namespace m7::bench {

namespace {
constexpr std::size_t kMaxEvents = 1 << 16;
constexpr std::size_t kMaxStream = 4096;  // host bytes kept while no rule matches
constexpr double kBitsPerByte = 10;       // start bit, 8 data bits, stop bit
}  // namespace

struct PtyPeer::Shared {
    std::atomic<std::uint32_t> count;
    PeerEvent events[kMaxEvents];
};

namespace {

struct Pending {
    Nanos due;
    std::uint32_t rule;
    std::uint32_t chunk;
};

bool ends_with(const Bytes& stream, const Bytes& tail) {
    return !tail.empty() && stream.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), stream.rbegin());
}

void log_event(PtyPeer::Shared& s, PeerEventKind kind, Nanos time, std::uint32_t rule, std::uint32_t chunk);

void write_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// One direction of the line: a byte takes `byte_time` to cross it, and the
// next one starts when the line is free again. A byte time of 0 is a line
// without a rate: every byte is there when it was ready.
struct Line {
    Nanos byte_time = 0;
    Nanos free_at = 0;
    Nanos carry(Nanos ready) {
        free_at = std::max(free_at, ready) + byte_time;
        return free_at;
    }
};

struct InByte {
    Nanos due;  // when its stop bit has arrived
    std::uint8_t byte;
};
struct OutByte {
    Nanos due;
    std::uint8_t byte;
    bool first;  // the first of its chunk: stamped as the chunk's send time
    std::uint32_t rule;
    std::uint32_t chunk;
};

// The peer process: answers until the stop pipe closes.
[[noreturn]] void run_peer(int master, int stop_fd, const std::vector<PeerRule>& rules, Nanos byte_time,
                           PtyPeer::Shared& shared) {
    Bytes stream;
    Line in_line{byte_time, 0};
    Line out_line{byte_time, 0};
    std::deque<InByte> inbound;
    std::vector<Pending> pending;
    std::deque<OutByte> outbound;
    unsigned char buffer[4096];
    Bytes burst;
    for (;;) {
        Nanos wake = INT64_MAX;
        for (const Pending& p : pending) wake = std::min(wake, p.due);
        if (!inbound.empty()) wake = std::min(wake, inbound.front().due);
        if (!outbound.empty()) wake = std::min(wake, outbound.front().due);
        timespec timeout{};
        timespec* limit = nullptr;
        if (wake != INT64_MAX) {
            const Nanos left = std::max<Nanos>(0, wake - now_ns());
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
            limit = &timeout;
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int r = ::ppoll(fds, 2, limit, nullptr);
        if (r < 0 && errno != EINTR) _exit(1);
        if (fds[1].revents) _exit(0);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            const Nanos seen = now_ns();
            for (ssize_t i = 0; i < n; ++i) inbound.push_back({in_line.carry(seen), buffer[i]});
        }
        Nanos now = now_ns();
        // The host's bytes, as they arrive.
        while (!inbound.empty() && inbound.front().due <= now) {
            const InByte in = inbound.front();
            inbound.pop_front();
            stream.push_back(in.byte);
            for (std::uint32_t k = 0; k < rules.size(); ++k) {
                if (!ends_with(stream, rules[k].pattern)) continue;
                stream.clear();
                log_event(shared, PeerEventKind::Matched, in.due, k, 0);
                for (std::uint32_t c = 0; c < rules[k].reply.size(); ++c)
                    pending.push_back({in.due + static_cast<Nanos>(rules[k].reply[c].at_ms * kNanosPerMs), k, c});
                break;
            }
            if (stream.size() > kMaxStream) stream.erase(stream.begin(), stream.end() - kMaxStream / 2);
        }
        // Answers onto the line in the order they fall due.
        std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
        while (!pending.empty() && pending.front().due <= now) {
            const Pending p = pending.front();
            pending.erase(pending.begin());
            const Bytes& bytes = rules[p.rule].reply[p.chunk].bytes;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                outbound.push_back({out_line.carry(p.due), bytes[i], i == 0, p.rule, p.chunk});
        }
        // What has crossed the line goes to the host in one write.
        burst.clear();
        now = now_ns();
        while (!outbound.empty() && outbound.front().due <= now) {
            const OutByte& out = outbound.front();
            if (out.first) log_event(shared, PeerEventKind::Sent, now, out.rule, out.chunk);
            burst.push_back(out.byte);
            outbound.pop_front();
        }
        write_all(master, burst);
    }
}

void log_event(PtyPeer::Shared& s, PeerEventKind kind, Nanos time, std::uint32_t rule, std::uint32_t chunk) {
    const std::uint32_t n = s.count.load(std::memory_order_relaxed);
    if (n >= kMaxEvents) return;
    s.events[n] = PeerEvent{time, kind, rule, chunk};
    s.count.store(n + 1, std::memory_order_release);
}

}  // namespace

bool PtyPeer::start(std::vector<PeerRule> rules, double baud) {
    stop();
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    shared_ = new (memory) Shared{};
    shared_->count.store(0);

    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    int pipe_fds[2];
    int ready_fds[2];
    if (pipe(pipe_fds) != 0 || pipe(ready_fds) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(pipe_fds[1]);
        ::close(ready_fds[0]);
        // The peer keeps the slave open too, so that the master never sees a
        // hang-up while the library closes and reopens its end.
        // Its timers end on time, not up to the 50 us late that the kernel
        // allows by default, so that the line's pace is the peer's own.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // The peer stands for the terminal, which no load on the host can
        // hold up: it runs ahead of every ordinary process (where the system
        // lets it), so that with a busy loop on every core its stamps are
        // still the line's own and any lateness measured is the library's.
        // It only ever blocks in ppoll or a write, so it takes no core away.
        sched_param realtime{};
        realtime.sched_priority = 1;
        (void)sched_setscheduler(0, SCHED_FIFO, &realtime);
        const char ready = 1;
        if (::write(ready_fds[1], &ready, 1) != 1) _exit(1);
        ::close(ready_fds[1]);
        const Nanos byte_time = baud > 0 ? static_cast<Nanos>(kBitsPerByte * 1e9 / baud) : 0;
        run_peer(master, pipe_fds[0], rules, byte_time, *shared_);
    }
    ::close(pipe_fds[0]);
    ::close(ready_fds[1]);
    ::close(master);
    ::close(slave);
    // Bytes the host writes before the peer runs would be stamped late.
    char ready = 0;
    const bool running = ::read(ready_fds[0], &ready, 1) == 1;
    ::close(ready_fds[0]);
    if (!running) {
        waitpid(pid, nullptr, 0);
        return false;
    }
    child_ = pid;
    stop_pipe_ = pipe_fds[1];
    path_ = name;
    return true;
}

void PtyPeer::stop() {
    if (child_ > 0) {
        ::close(stop_pipe_);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        stop_pipe_ = -1;
    }
    if (shared_) {
        munmap(shared_, sizeof(Shared));
        shared_ = nullptr;
    }
}

std::size_t PtyPeer::mark() const { return shared_ ? shared_->count.load(std::memory_order_acquire) : 0; }

std::vector<PeerEvent> PtyPeer::events(std::size_t from) const {
    std::vector<PeerEvent> out;
    for (std::size_t i = from; i < mark(); ++i) out.push_back(shared_->events[i]);
    return out;
}

Nanos PtyPeer::first(std::size_t from, PeerEventKind kind, std::uint32_t rule, std::uint32_t chunk) const {
    for (const PeerEvent& e : events(from))
        if (e.kind == kind && e.rule == rule && (kind == PeerEventKind::Matched || e.chunk == chunk)) return e.time;
    return 0;
}

}  // namespace m7::bench
