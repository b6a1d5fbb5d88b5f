// Magnetic stripe: reading and writing tracks while the user swipes the card.
//
// Both commands reopen the link, send one command block, wait for the swipe
// and close the link again on every path. They use neither the card command
// frame nor the card probe.
#include <algorithm>
#include <cstring>
#include <optional>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7 {
namespace {

constexpr std::uint8_t kEsc = 0x1B;

// A stripe command: always written as one block.
struct StripeCommand {
    std::uint8_t bytes[5];
    std::uint32_t size;
};

// Read commands, by ReadType 1 to 5.
constexpr StripeCommand kReadCommand[] = {
    {{kEsc, 0x72, kEsc, 0x6A}, 4},        // 1: ESC r ESC j      track 1
    {{kEsc, 0x5D, kEsc, 0x6A}, 4},        // 2: ESC ] ESC j      track 2
    {{kEsc, 0x54, 0x5D, kEsc, 0x6A}, 5},  // 3: ESC T ] ESC j    track 3
    {{kEsc, 0x44, 0x5D, kEsc, 0x6A}, 5},  // 4: ESC D ] ESC j    tracks 2 and 1
    {{kEsc, 0x42, 0x5D, kEsc, 0x6A}, 5},  // 5: ESC B ] ESC j    tracks 2 and 3
};
constexpr StripeCommand kNoCommand = {{}, 0};               // types without a command: a write of zero bytes
constexpr StripeCommand kStripeAbort = {{kEsc, 0x30}, 2};   // ESC 0: stop waiting for a swipe
constexpr StripeCommand kStripeReset = {{kEsc, 0x61}, 2};   // ESC a

// Write frame prefixes, by WriteType 1 to 5; the text and the trailer follow.
constexpr StripeCommand kWritePrefix[] = {
    {{kEsc, 0x77, 0x02}, 3},  // 1: ESC w STX    track 1
    {{kEsc, 0x74}, 2},        // 2: ESC t        track 2
    {{kEsc, 0x74, 0x41}, 3},  // 3: ESC t A      track 3
    {{kEsc, 0x77}, 2},        // 4: ESC w        track 2, 02, track 1
    {{kEsc, 0x74}, 2},        // 5: ESC t        track 2, 'A', track 3
};
constexpr std::uint8_t kWriteTrailer[] = {0x1D, kEsc, 0x5C, kEsc, 0x6A};  // GS ESC \ ESC j
constexpr std::uint32_t kResetType = 6;

constexpr std::uint32_t kSwipeMs = 15000;  // without a byte, from the command or the latest chunk
constexpr std::uint32_t kQuietMs = 200;    // without a byte after a chunk: the answer is complete

constexpr std::uint32_t kAnswerMax = 300;  // Rcard: answer, chunk and track text
constexpr std::uint32_t kFrameMax = 500;   // Wcard: frame and chunk

// Answer bytes.
constexpr char kCardRead = 's';            // byte 1 of a read answer when the card was read
constexpr char kTrackEnd = '?';
constexpr char kNoData = 0x7F;             // a track delivered without data
constexpr char kTrack1Mark = 0x02;         // before track 1 in a two-track text
constexpr char kTrack3Mark = 'A';          // before track 3
constexpr char kJoin = 'a';                // the host's separator between two tracks
constexpr std::uint8_t kWritten = 'p';     // last byte of a write answer on success

// Two-track reads that came back with one track empty.
constexpr std::int32_t kTrack1Empty = -41;
constexpr std::int32_t kTrack2Empty = -42;
constexpr std::int32_t kTrack3Empty = -43;

bool write_stripe(const StripeCommand& c) { return write_block(c.bytes, c.size); }

enum class SwipeEnd { Quiet, TimedOut, Escaped, LineLost };

// Waits for the swipe and its answer. Every chunk that arrives (at most
// `capacity` bytes a pass, a zero after them) goes to `on_chunk(chunk, n)`,
// which says whether the answer had room for it. Ends quiet once a chunk
// has come and more than 200 ms pass without another that had room; with
// the abort written on Escape or on more than 15000 ms without a byte; at
// once when the line is lost (nothing of the answer can be trusted then).
template <class OnChunk>
SwipeEnd swipe_wait(std::uint8_t* chunk, std::uint32_t capacity, bool secret_answer, OnChunk on_chunk) {
    std::uint32_t since = os().tick();
    std::uint32_t quiet = 0;
    std::uint32_t elapsed = 0;
    bool data = false;
    bool caught_up = false;  // since the last chunk taken
    escape_pressed();  // a press from before the command does not count
    for (;;) {
        if (exceeds(quiet, kQuietMs)) {
            // Quiet where bytes were still on their way was not the
            // terminal's: the wait goes on with them, once.
            const bool more = !caught_up && more_on_the_way();
            if (!line_up()) return SwipeEnd::LineLost;
            if (!more) return SwipeEnd::Quiet;
            caught_up = true;
        }
        const SwipeEnd end = exceeds(elapsed, kSwipeMs)  ? SwipeEnd::TimedOut
                             : escape_pressed()     ? SwipeEnd::Escaped
                                                         : SwipeEnd::Quiet;
        if (end != SwipeEnd::Quiet) {
            write_stripe(kStripeAbort);
            return end;
        }
        if (const std::uint32_t n = std::min(queued_bytes(), capacity)) {
            std::optional<SecretBytes> mask;
            if (secret_answer) mask.emplace();
            std::memset(chunk, 0, n + 1);
            const std::uint32_t got = read_waiting(chunk, n);
            mask.reset();
            // Bytes the answer has no room for restart no limit, so a
            // terminal that never stops sending is still timed out.
            if (got > 0 && on_chunk(chunk, got)) {
                data = true;
                caught_up = false;
                since = os().tick();
            }
        } else {
            wait_pass(since, data ? kQuietMs : kSwipeMs);
        }
        if (!line_up()) return SwipeEnd::LineLost;
        elapsed = ticks_since(since);
        if (data) quiet = elapsed;
    }
}

// The result of a wait that did not end quiet; 0 when it did. A lost line
// is a card not read (or not written).
std::int32_t swipe_failure(SwipeEnd end) {
    switch (end) {
        case SwipeEnd::TimedOut:
            return kTimedOut;
        case SwipeEnd::Escaped:
            return kEscape;
        case SwipeEnd::LineLost:
            return kNoCard;
        case SwipeEnd::Quiet:
            break;
    }
    return 0;
}

// Turns the first `from` among `count` characters into `to`.
char* replace_first(char* text, std::size_t count, char from, char to) {
    char* at = static_cast<char*>(std::memchr(text, from, count));
    if (at) *at = to;
    return at;
}

// Cuts the track text out of the gathered answer and hands it to the host.
// `result` is what the answer's byte 1 gave.
std::int32_t hand_back_tracks(const char* answer, std::size_t size, std::uint32_t type, char* buffer,
                              std::int32_t result) {
    // Types 1 and 3 skip one byte before their track; 2, 4 and 5 start on it.
    const std::size_t start = (type == 1 || type == 3) ? 3 : 2;
    char track[kAnswerMax + 1] = {};
    const Wiped<decltype(track)> wiped_track(track);
    std::size_t count = 0;
    if (size > start) {
        const char* end = static_cast<const char*>(std::memchr(answer, kTrackEnd, size));
        if (!end || end < answer + start) end = answer + size;
        count = static_cast<std::size_t>(end - (answer + start));
        std::memcpy(track, answer + start, count);
    }

    if (type <= 3) {
        if (track[0] == kNoData) return kNoCard;
    } else {
        replace_first(track, count, type == 4 ? kTrack1Mark : kTrack3Mark, kJoin);
        if (count >= 3 && track[0] == kNoData && track[2] == kNoData) return kNoCard;
        const bool track2_empty = track[0] == kNoData;  // track 2 comes first
        if (const char* join = static_cast<const char*>(std::memchr(track, kJoin, count))) {
            const bool other_empty = join[1] == kNoData;  // the zero after a final 'a' is not 7F
            if (track2_empty && !other_empty)
                result = kTrack2Empty;
            else if (!track2_empty && other_empty)
                result = type == 4 ? kTrack1Empty : kTrack3Empty;
        }
    }
    // The answer holds at most 300 characters and the text starts at 2 or
    // later, so what goes back fits the 299 bytes hosts provide.
    std::memcpy(buffer, track, count + 1);
    return result;
}

std::int32_t read_swipe(char* buffer, std::uint32_t type) {
    const bool known = type >= 1 && type <= 5;
    write_stripe(known ? kReadCommand[type - 1] : kNoCommand);

    char answer[kAnswerMax + 1] = {};
    std::size_t size = 0;
    std::uint8_t chunk[kAnswerMax + 1];
    const Wiped<decltype(answer)> wiped_answer(answer);
    const Wiped<decltype(chunk)> wiped_chunk(chunk);
    std::int32_t result = kNoCard;
    buffer[0] = '\0';
    const SwipeEnd end = swipe_wait(chunk, kAnswerMax, true, [&](const std::uint8_t* c, std::uint32_t) {
        if (size == kAnswerMax) return false;
        // Gathered as text: a zero ends what a chunk adds; past 300 nothing more is kept.
        for (const std::uint8_t* b = c; *b && size < kAnswerMax; ++b) answer[size++] = static_cast<char>(*b);
        result = answer[1] == kCardRead ? kOk : kNoCard;
        return true;
    });
    if (const std::int32_t r = swipe_failure(end)) return r;
    return known ? hand_back_tracks(answer, size, type, buffer, result) : result;
}

std::int32_t write_swipe(char* text, std::uint32_t type) {
    if (type == kResetType) {
        // Written without an answer to read; a reset that could not leave
        // was not done.
        return write_stripe(kStripeReset) ? kOk : kNoCard;
    }
    std::uint8_t frame[kFrameMax + 1] = {};
    const Wiped<decltype(frame)> wiped_frame(frame);
    std::uint32_t size = 0;
    if (type >= 1 && type <= 5) {
        const StripeCommand& prefix = kWritePrefix[type - 1];
        const std::size_t room = kFrameMax - prefix.size - sizeof kWriteTrailer;
        const std::size_t length = bounded_length(text, room + 1);
        if (length > room) return kBadArgument;  // before the host's text is changed
        // The host's own buffer carries the terminal's separator afterwards.
        if (type == 4) replace_first(text, length, kJoin, kTrack1Mark);
        if (type == 5) replace_first(text, length, kJoin, kTrack3Mark);
        std::memcpy(frame, prefix.bytes, prefix.size);
        std::memcpy(frame + prefix.size, text, length);
        std::memcpy(frame + prefix.size + length, kWriteTrailer, sizeof kWriteTrailer);
        size = static_cast<std::uint32_t>(prefix.size + length + sizeof kWriteTrailer);
    }
    {
        SecretBytes mask;
        write_block(frame, size);
    }

    std::uint8_t chunk[kFrameMax + 1];
    std::int32_t result = kNoCard;
    std::uint32_t answered = 0;
    // Chunks replace one another: the last byte that came decides, among
    // the first 500 of the answer.
    const SwipeEnd end = swipe_wait(chunk, kFrameMax, false, [&](const std::uint8_t* c, std::uint32_t n) {
        if (answered == kFrameMax) return false;
        const std::uint32_t kept = std::min(n, kFrameMax - answered);
        answered += kept;
        result = c[kept - 1] == kWritten ? kOk : kNoCard;
        return true;
    });
    if (const std::int32_t r = swipe_failure(end)) return r;
    return result;
}

// Reopens the link, runs the stripe command and closes the link on every path.
template <class Command>
std::int32_t stripe_call(Command command) {
    std::int32_t result = reopen_link();
    if (result == kOk) result = command();
    close_link();
    return result;
}

}  // namespace
}  // namespace m7

extern "C" {

int32_t MOLTERA7_CALL Rcard(char* buffer, int32_t read_type) {
    const m7::ExportCall call("Rcard");
    if (!buffer) {
        m7::close_link();
        return m7::kBadArgument;
    }
    return m7::stripe_call([&] { return m7::read_swipe(buffer, static_cast<std::uint32_t>(read_type)); });
}

int32_t MOLTERA7_CALL Wcard(char* tracks, int32_t write_type) {
    const m7::ExportCall call("Wcard");
    const auto type = static_cast<std::uint32_t>(write_type);
    if (!tracks && type >= 1 && type <= 5) {
        m7::close_link();
        return m7::kBadArgument;
    }
    return m7::stripe_call([&] { return m7::write_swipe(tracks, type); });
}

}  // extern "C"
