// The serial ports the library can open on this machine.
#include <fcntl.h>
#include <glob.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "verbs.h"

namespace m7::cli {
namespace {

// Opened as the library opens a port, without taking its lock and without
// changing its settings. "" when it opens, else why not.
std::string open_problem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    termios t{};
    const bool tty = isatty(fd) && tcgetattr(fd, &t) == 0;
    ::close(fd);
    return tty ? "" : "not a serial line";
}

std::vector<std::string> device_candidates() {
    std::vector<std::string> out;
    for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g{};
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    return out;
}

// The com name the library gives a device when no variable maps it: /dev/ttyS0 to /dev/ttyS8.
std::string default_com_name(const std::string& path) {
    const std::string prefix = "/dev/ttyS";
    if (path.size() == prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 && path.back() >= '0' &&
        path.back() <= '8') {
        const std::string n(1, static_cast<char>(path.back() + 1));
        const char* mapped = std::getenv(("MOLTERA7_COM" + n).c_str());
        if (!mapped || !*mapped) return "com" + n;
    }
    return "";
}

}  // namespace

int list_ports(bool json) {
    nlohmann::json j = {{"ports", nlohmann::json::array()}, {"mappings", nlohmann::json::array()}};
    std::string text;
    for (const std::string& path : device_candidates()) {
        if (!open_problem(path).empty()) continue;  // a ttyS without a UART behind it, or not ours to open
        const std::string com = default_com_name(path);
        j["ports"].push_back({{"device", path}, {"com", com}});
        text += "  " + path + (com.empty() ? "" : "  = " + com) + "\n";
    }
    std::string mappings;
    for (char n = '1'; n <= '9'; ++n) {
        const std::string variable = std::string("MOLTERA7_COM") + n;
        const char* value = std::getenv(variable.c_str());
        if (!value || !*value) continue;
        const std::string problem = open_problem(value);
        j["mappings"].push_back({{"com", std::string("com") + n}, {"variable", variable}, {"device", value},
                                 {"opens", problem.empty()}, {"problem", problem}});
        mappings += std::string("  com") + n + " = " + value + "  (" + variable + ")" +
                    (problem.empty() ? "" : ": " + problem) + "\n";
    }
    if (json) {
        std::cout << j.dump() << std::endl;
        return 0;
    }
    std::cout << "Serial ports that can be opened:\n" << (text.empty() ? "  none\n" : text);
    std::cout << "MOLTERA7_COMn mappings:\n" << (mappings.empty() ? "  none (comN is /dev/ttyS(N-1))\n" : mappings);
    return 0;
}

}  // namespace m7::cli
