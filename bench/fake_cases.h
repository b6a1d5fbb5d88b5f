// One fixed scenario per export through the fake provider: the terminal's
// answers are set up first, then the export runs once and must return what
// the scenario leads to. Being on the fake's virtual clock, a run costs the
// same instructions every time, whatever the machine is doing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "os/fake.h"

namespace m7::bench {

struct FakeCase {
    const char* name;                          // the export
    std::function<void(fake::Fake&)> setup;    // the terminal's answers (the link is open when it runs)
    std::function<std::int32_t()> call;
    std::int32_t expect;
};

const std::vector<FakeCase>& fake_cases();

// A fresh fake with the link open on it, ready for `c`: holds the fake until
// the next call. Returns the fake.
fake::Fake& prepare(const FakeCase& c);
void release_fake();

}  // namespace m7::bench
