// Instruction counts per export, through the fake provider.
//
// Run under callgrind with collection off at the start:
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=OUT.%p moltera7_icount
// Each export's scenario is set up outside the counted region; the export
// runs once uncounted (so lazy binding and first-touch costs stay out), then
// once counted, and its counts are dumped under its own name. Without
// valgrind the program only checks that every scenario gives its result.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "bench/fake_cases.h"

int main() {
    using namespace m7::bench;
    int failures = 0;
    for (const FakeCase& c : fake_cases()) {
        prepare(c);
        c.call();
        prepare(c);
        CALLGRIND_TOGGLE_COLLECT;
        const std::int32_t result = c.call();
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(c.name);
        release_fake();
        if (result != c.expect) {
            std::fprintf(stderr, "%s returned %d, expected %d\n", c.name, result, c.expect);
            ++failures;
        }
    }
    std::printf("%zu exports, %d unexpected results\n", fake_cases().size(), failures);
    return failures ? 1 : 0;
}
