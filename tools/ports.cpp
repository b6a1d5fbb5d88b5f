// `moltera7 ports`: the serial devices of this machine as the kernel lists
// them in sysfs, and the MOLTERA7_COMn mappings. Nothing is opened: opening
// a serial device raises DTR and RTS, which a modem or a terminal takes as a
// sign that a host is there. Whether this user could open a device is read
// from its mode, owner and group, and who holds it from /proc/locks and the
// lock files (os/uucp_lock.h).
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "os/lock_owner.h"
#include "verbs.h"

namespace m7::cli {
namespace {

// Where sysfs and /dev are looked for: "" (the machine's own) unless the
// tests point MOLTERA7_PORTS_ROOT at a tree of their own.
std::string root() {
    const char* r = std::getenv("MOLTERA7_PORTS_ROOT");
    return r ? r : "";
}

// The first line of a sysfs attribute; "" when there is none.
std::string attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string resolved(const std::string& path) {
    char out[PATH_MAX];
    return realpath(path.c_str(), out) ? out : "";
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string group_name(gid_t gid) {
    if (const group* g = getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

bool in_group(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[NGROUPS_MAX];
    const int n = getgroups(NGROUPS_MAX, groups);
    return std::find(groups, groups + std::max(n, 0), gid) != groups + std::max(n, 0);
}

// "" when this user may open the device for reading and writing, else why not.
std::string access_problem(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return "no device node " + device;
    if (!S_ISCHR(st.st_mode)) return "not a character device";
    if (::access(device.c_str(), R_OK | W_OK) == 0) {
        // Either kind of lock: a MOLTERA7 host's flock, or the lock file
        // that most other serial programs keep instead.
        const LockHolder holder = device_holder(device.c_str(), st);
        if (!holder.held()) return "";
        char why[400];
        describe_holder(holder, why, sizeof why);
        return std::string("in use: ") + why;
    }
    if (errno != EACCES) return std::strerror(errno);
    const std::string group = group_name(st.st_gid);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    std::string why = std::string("permission denied (mode ") + mode + ", group " + group + ")";
    if ((st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) && !in_group(st.st_gid))
        why += ": this user is not in the " + group + " group (sudo usermod -aG " + group +
               " \"$USER\", then log in again)";
    return why;
}

struct Usb {
    std::string vendor, product_id, manufacturer, product, serial;
};

// The USB device a tty hangs off: the nearest parent with idVendor and idProduct.
bool usb_parent(std::string dir, Usb& usb) {
    const std::string top = resolved(root() + "/sys/devices");
    while (!dir.empty() && dir.size() > top.size()) {
        if (exists(dir + "/idVendor") && exists(dir + "/idProduct")) {
            usb = {attribute(dir + "/idVendor"), attribute(dir + "/idProduct"), attribute(dir + "/manufacturer"),
                   attribute(dir + "/product"), attribute(dir + "/serial")};
            return true;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return false;
}

// The driver of the device or of the nearest parent that has one. Newer
// kernels put a generic serial-base port between a UART and its tty: its
// driver ("port") says nothing, the UART's own parent does.
std::string driver_of(std::string dir) {
    for (int up = 0; up < 4 && !dir.empty(); ++up, dir = dir.substr(0, dir.rfind('/'))) {
        const std::string driver = resolved(dir + "/driver");
        if (!driver.empty() && driver.find("/bus/serial-base/") == std::string::npos) return base_name(driver);
    }
    return "";
}

struct Device {
    std::string name;    // ttyUSB0
    std::string path;    // /dev/ttyUSB0
    std::string driver;  // ftdi_sio, cdc_acm, serial8250, ...
    bool has_usb = false;
    Usb usb;
    bool no_uart = false;  // a ttyS the kernel reserved with no UART found behind it
    std::string problem;   // "" when this user may open it
    std::vector<std::string> links;  // the stable names udev made for it
};

// The links udev makes that keep naming the same adapter when it is plugged
// in elsewhere or after another one: /dev/serial/by-id/* (from the adapter's
// vendor, product and serial number), and the /dev/moltera7-* names of the
// example rule. Each with the device it points at; links are resolved, never
// opened.
std::vector<std::pair<std::string, std::string>> stable_links() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto scan = [&out](const std::string& folder, const std::string& prefix) {
        DIR* d = opendir(folder.c_str());
        if (!d) return;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] == '.' || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string link = folder + "/" + name;
            struct stat st {};
            if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            const std::string target = resolved(link);
            if (!target.empty()) out.emplace_back(link, target);
        }
        closedir(d);
    };
    scan(root() + "/dev/serial/by-id", "");
    scan(root() + "/dev", "moltera7-");
    std::sort(out.begin(), out.end());
    return out;
}

// The com name the library gives the device when no variable maps it:
// /dev/ttyS0 to /dev/ttyS8 are com1 to com9.
std::string default_com_name(const std::string& name) {
    if (name.size() == 5 && name.compare(0, 4, "ttyS") == 0 && name[4] >= '0' && name[4] <= '8') {
        const std::string n(1, static_cast<char>(name[4] + 1));
        const char* mapped = std::getenv(("MOLTERA7_COM" + n).c_str());
        if (!mapped || !*mapped) return "com" + n;
    }
    return "";
}

std::vector<Device> devices() {
    std::vector<Device> out;
    const auto links = stable_links();
    const std::string cls = root() + "/sys/class/tty";
    DIR* d = opendir(cls.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.') continue;
        // Virtual consoles, ptys and the console have no device behind them.
        const std::string device_dir = resolved(cls + "/" + name + "/device");
        if (device_dir.empty()) continue;
        Device dev;
        dev.name = name;
        dev.path = root() + "/dev/" + name;
        dev.driver = driver_of(device_dir);
        dev.has_usb = usb_parent(device_dir, dev.usb);
        // The 8250 driver reserves its ports whether or not a UART answers; type 0 is none.
        dev.no_uart = name.compare(0, 4, "ttyS") == 0 && attribute(cls + "/" + name + "/type") == "0";
        dev.problem = access_problem(dev.path);
        const std::string node = resolved(dev.path);
        for (const auto& [link, target] : links)
            if (!node.empty() && target == node) dev.links.push_back(link);
        out.push_back(dev);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
        // ttyS2 before ttyS10
        if (a.name.size() != b.name.size() && a.name.compare(0, 4, b.name, 0, 4) == 0) return a.name.size() < b.name.size();
        return a.name < b.name;
    });
    return out;
}

bool network_url(const std::string& value) {
    return value.rfind("rfc2217://", 0) == 0 || value.rfind("socket://", 0) == 0;
}

std::string description(const Device& d) {
    std::string s;
    if (d.has_usb) {
        s = "USB " + d.usb.vendor + ":" + d.usb.product_id;
        const std::string words = d.usb.manufacturer + (d.usb.manufacturer.empty() || d.usb.product.empty() ? "" : " ") +
                                  d.usb.product;
        if (!words.empty()) s += " " + words;
        if (!d.usb.serial.empty()) s += " (serial " + d.usb.serial + ")";
    } else if (d.no_uart) {
        s = "no UART detected";
    }
    return s;
}

}  // namespace

int list_ports(bool json, bool all) {
    nlohmann::json j = {{"ports", nlohmann::json::array()}, {"mappings", nlohmann::json::array()}};
    std::string text;
    std::size_t hidden = 0;
    for (const Device& d : devices()) {
        if (d.no_uart && !all) {
            ++hidden;
            continue;
        }
        const std::string com = default_com_name(d.name);
        nlohmann::json p = {{"device", d.path},     {"name", d.name},
                            {"driver", d.driver},   {"com", com},
                            {"uart", !d.no_uart},   {"can_open", d.problem.empty()},
                            {"problem", d.problem}, {"description", description(d)},
                            {"links", d.links}};
        if (d.has_usb)
            p["usb"] = {{"vendor_id", d.usb.vendor},       {"product_id", d.usb.product_id},
                        {"manufacturer", d.usb.manufacturer}, {"product", d.usb.product},
                        {"serial", d.usb.serial}};
        j["ports"].push_back(p);
        text += "  " + d.path + (com.empty() ? "" : " (" + com + ")") + "  " + (d.driver.empty() ? "?" : d.driver);
        const std::string words = description(d);
        if (!words.empty()) text += "  " + words;
        for (const std::string& link : d.links) text += "\n      also " + link;
        text += "\n      " + (d.problem.empty() ? std::string("this user can open it") : "cannot open: " + d.problem) + "\n";
    }
    std::string mappings;
    for (char n = '1'; n <= '9'; ++n) {
        const std::string variable = std::string("MOLTERA7_COM") + n;
        const char* value = std::getenv(variable.c_str());
        if (!value || !*value) continue;
        const std::string com = std::string("com") + n;
        if (network_url(value)) {
            j["mappings"].push_back({{"com", com}, {"variable", variable}, {"device", value}, {"kind", "network"}});
            mappings += "  " + com + " = " + value + "  (" + variable + "): a network port, not tried\n";
            continue;
        }
        const std::string problem = access_problem(value);
        j["mappings"].push_back({{"com", com}, {"variable", variable}, {"device", value}, {"kind", "device"},
                                 {"opens", problem.empty()}, {"problem", problem}});
        mappings += "  " + com + " = " + value + "  (" + variable + ")" + (problem.empty() ? "" : ": " + problem) + "\n";
    }
    j["hidden_without_uart"] = hidden;
    if (json) {
        std::cout << j.dump() << std::endl;
        return 0;
    }
    std::cout << "Serial devices (from sysfs; none is opened):\n" << (text.empty() ? "  none\n" : text);
    if (hidden)
        std::cout << "  (" << hidden << " ttyS port" << (hidden == 1 ? "" : "s")
                  << " with no UART behind them left out; --all lists them)\n";
    std::cout << "MOLTERA7_COMn mappings:\n"
              << (mappings.empty() ? "  none (comN is /dev/ttyS(N-1); --port DEVICE maps com1 for one call)\n" : mappings);
    return 0;
}

}  // namespace m7::cli
