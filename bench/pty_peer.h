// A scripted terminal on a pty, in a process of its own, that stamps every
// byte it sees and sends with CLOCK_MONOTONIC.
//
// The bench process opens the pty's slave through the library (MOLTERA7_COM1
// names it); the peer holds the master and answers by rules: when the host's
// bytes since the last match end with a rule's pattern, the rule's chunks go
// out, each at its own offset from the moment the pattern's last byte was
// read. Being another process, the peer's CPU time never counts as the
// library's, and its timestamps lie on the same clock as the library's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/clock.h"

namespace m7::bench {

using Bytes = std::vector<std::uint8_t>;

struct PeerChunk {
    double at_ms = 0;  // from the match
    Bytes bytes;
};

struct PeerRule {
    Bytes pattern;
    std::vector<PeerChunk> reply;  // may be empty: the match is only stamped
};

enum class PeerEventKind : std::uint32_t { Matched, Sent };

struct PeerEvent {
    Nanos time;           // matched: the pattern's last byte came (read, or crossed the paced line);
                          // sent: just before the write of the chunk's first byte
    PeerEventKind kind;
    std::uint32_t rule;   // index into the rules
    std::uint32_t chunk;  // sent: index into the rule's reply
};

class PtyPeer {
public:
    PtyPeer() = default;
    ~PtyPeer() { stop(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Opens a pty pair and starts the peer process with `rules` (matched in
    // order, each as often as it comes). With a `baud` rate, both directions
    // act as a line at that rate (10 bits a byte): a host byte counts as
    // there only once it would have crossed, and answers leave byte by byte
    // at the same rate. False when the pty or the process cannot be had.
    bool start(std::vector<PeerRule> rules, double baud = 0);
    void stop();

    const std::string& path() const { return path_; }
    // Events so far; `from` is a count returned by mark().
    std::size_t mark() const;
    std::vector<PeerEvent> events(std::size_t from = 0) const;
    // The first event of `kind` for `rule` (and `chunk`) from `from`; 0 when none.
    Nanos first(std::size_t from, PeerEventKind kind, std::uint32_t rule, std::uint32_t chunk = 0) const;

    struct Shared;  // the event record, in memory both processes see

private:
    Shared* shared_ = nullptr;
    pid_t child_ = -1;
    int stop_pipe_ = -1;  // closing it ends the peer
    std::string path_;
};

}  // namespace m7::bench
