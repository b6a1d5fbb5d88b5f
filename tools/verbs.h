// The verbs of the CLI that are more than one library call.
#pragma once

#include <string>

namespace m7::cli {

// `moltera7 ports`: the serial devices sysfs lists (none opened), whether
// this user may open each, and the MOLTERA7_COMn mappings; `all` keeps the
// ttyS ports with no UART. Returns the exit status.
int list_ports(bool json, bool all);

struct DemoOptions {
    std::string scenario;   // "" for the shipped demo scenario
    std::string simulator;  // "" for moltera7-sim beside this program or on PATH
    std::string self;       // this program's path (argv[0])
    bool json = false;
};
// `moltera7 demo`: every export against the simulator. Returns the exit status.
int run_demo(const DemoOptions& options);

}  // namespace m7::cli
