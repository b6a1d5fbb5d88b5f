// Google Benchmark figures: the CPU cost of each export through the fake
// provider (the waits cost nothing on its virtual clock, so what is left is
// the library's own work and the fake's bookkeeping), and the round trip of
// the handshake and the card probe on a real pty.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Unit1_dll/link.h"
#include "bench/fake_cases.h"
#include "bench/pty_peer.h"
#include "moltera7.h"

namespace m7::bench {
namespace {

void through_fake(benchmark::State& state, const FakeCase* c) {
    for (auto _ : state) {
        state.PauseTiming();
        prepare(*c);
        state.ResumeTiming();
        benchmark::DoNotOptimize(c->call());
    }
    release_fake();
}

// Init_com (close, open, settings, 1B 65 -> 1B 79, purge) and the card probe,
// against a peer process on a pty that answers at once.
void handshake_on_pty(benchmark::State& state) {
    PtyPeer peer;
    const Bytes handshake = {0x1B, 0x65};
    const Bytes probe = {0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E};
    if (!peer.start({{handshake, {{0, {0x1B, 0x79}}}}, {probe, {{0, {0x00, 0x00, 0x00, 0x90, 0x00}}}}})) {
        state.SkipWithError("no pty");
        return;
    }
    ::setenv("MOLTERA7_COM1", peer.path().c_str(), 1);
    for (auto _ : state) {
        if (Init_com("1,9600,n,8,1") != kOk || card_probe() != CardState::Powered) {
            state.SkipWithError("no answer");
            break;
        }
    }
    close_com();
}

}  // namespace
}  // namespace m7::bench

// Registered here rather than by static initialisers, which may run before
// the table of scenarios in another file has been built.
int main(int argc, char** argv) {
    using namespace m7::bench;
    for (const FakeCase& c : fake_cases())
        benchmark::RegisterBenchmark((std::string("fake/") + c.name).c_str(), through_fake, &c);
    benchmark::RegisterBenchmark("pty/Init_com+CardProbe", handshake_on_pty)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
