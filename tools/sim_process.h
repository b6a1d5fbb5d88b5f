// The simulator as a child process: started with a scenario, its device
// path taken from its first line, stopped when the object goes (and, by the
// parent-death signal, when this process ends in any other way).
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

namespace m7::cli {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `program --scenario FILE`; false with `error` set when it does
    // not come up with its device path within 10 s.
    bool start(const std::string& program, const std::string& scenario, std::string& error);
    const std::string& device() const { return device_; }

private:
    bool first_line(std::string& line);

    pid_t pid_ = -1;
    int out_ = -1;
    std::thread drain_;
    std::string device_;
};

}  // namespace m7::cli
