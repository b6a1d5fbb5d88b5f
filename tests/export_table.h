// What every export may answer and where it leaves the link, in one table
// that the fault-injection test, the bad-input test and the fuzz targets all
// judge by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "Unit1_dll/link.h"
#include "os/fake.h"

namespace m7::reliability {

// Where an export leaves the link when it returns.
enum class PortAfter {
    OpenOnSuccess,   // Init_com: open exactly when it answered 1
    Closed,          // close_com, Rcard, Wcard, sele_exp_port: closed on every path
    KeptOpen,        // card commands: open unless their opening failed
    OwnPortOpen,     // Readkey: its own port stays open unless it could not be opened
};

struct ExportInfo {
    const char* name;
    std::vector<std::int32_t> results;  // every code the export may return
    PortAfter port_after;
};

enum Export : int {
    kInitCom, kCloseCom, kSeleExpPort,
    kSeleCard, kPowerOnOff, kSeleArea, kRdIc, kWrIc, kChkPwd, kEraCmd, kRdPwd, kWrPwd,
    kSeleCpuCard, kRestarCpuCard, kSelePbocApp, kRPubData,
    kRcard, kWcard, kReadkey,
    kExportCount
};

// -6 besides the documented codes wherever a NULL pointer or an argument
// without a defined command is refused before anything is sent.
inline const ExportInfo& info(Export e) {
    static const ExportInfo table[kExportCount] = {
        {"Init_com", {1, 0, -1, -3, -6}, PortAfter::OpenOnSuccess},
        {"close_com", {}, PortAfter::Closed},
        {"sele_exp_port", {1, 0, -1, -3}, PortAfter::Closed},
        {"sele_card", {1, 0, -1, -3, -8}, PortAfter::KeptOpen},
        {"power_on_off", {1, 0, -1, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"sele_area", {1, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"rd_ic", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"wr_ic", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"chk_pwd", {1, 0, -1, -2, -3, -4, -6, -7, -8}, PortAfter::KeptOpen},
        {"era_cmd", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"rd_pwd", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"wr_pwd", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"sele_cpu_card", {1, 0, -1, -3, -8}, PortAfter::KeptOpen},
        {"restar_cpu_card", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"sele_pboc_app", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"r_pub_data", {1, 0, -1, -2, -3, -4, -6, -8}, PortAfter::KeptOpen},
        {"Rcard", {1, -1, -3, -4, -5, -6, -8, -41, -42, -43}, PortAfter::Closed},
        {"Wcard", {1, -1, -3, -4, -5, -6, -8}, PortAfter::Closed},
        {"Readkey", {1, -1, -3, -5, -6}, PortAfter::OwnPortOpen},
    };
    return table[e];
}

inline bool documented(Export e, std::int32_t result) {
    const std::vector<std::int32_t>& r = info(e).results;
    return std::find(r.begin(), r.end(), result) != r.end();
}

// Whether the link is where the export must leave it. -6 and -3 may come
// before or after the port is touched, so they only need a consistent link.
inline bool port_after_ok(Export e, std::int32_t result, const LinkState& link) {
    const bool open = link.port_handle != 0;
    switch (info(e).port_after) {
        case PortAfter::OpenOnSuccess:
            return result == -6 || open == (result == 1);  // -6: a NULL text, the link untouched
        case PortAfter::Closed:
            return !open;
        case PortAfter::KeptOpen:
            if (result == -1 || result == -8) return !open;
            // wr_pwd: a failed opening before the erase of the code area gives 0.
            return result == -3 || result == -6 || open || (e == kWrPwd && result == 0);
        case PortAfter::OwnPortOpen:
            if (result == -1) return !open;
            return result == -6 || open;
    }
    return false;
}

// No handle is lost: every handle a successful open gave out since call
// `from` has been handed to close, except the one the link holds now, which
// must not have been closed.
inline bool handles_accounted(const fake::Fake& f, const LinkState& link, std::size_t from = 0) {
    std::set<PortHandle> live;
    bool link_handle_closed = false;
    for (std::size_t i = from; i < f.calls().size(); ++i) {
        const fake::Call& c = f.calls()[i];
        if (c.op == "open" && c.ok) live.insert(c.handle);
        if (c.op == "open" && c.ok && c.handle == link.port_handle) link_handle_closed = false;
        if (c.op == "close") live.erase(c.handle);
        if (c.op == "close" && c.handle == link.port_handle) link_handle_closed = true;
    }
    if (link.port_handle == kInvalidHandle || link_handle_closed) return false;
    live.erase(link.port_handle);
    return live.empty();
}

}  // namespace m7::reliability
