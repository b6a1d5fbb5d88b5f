// `moltera7 demo`: the simulator on a pty with the demo scenario, and every
// export called against it, a readable line each and a summary at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "moltera7.h"
#include "report.h"
#include "sim_process.h"
#include "status.h"
#include "verbs.h"

namespace m7::cli {
namespace {

// An empty path counts as absent. stat follows symbolic links, so a link whose target is missing
// counts as absent too.
bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string own_folder() {
    char path[4096] = {};
    // readlink writes no terminating zero, so the string is built from the count it returns.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<std::size_t>(n));
    // The link holds an absolute path, so there is a slash to cut at: /usr/bin/moltera7 gives
    // /usr/bin.
    return p.substr(0, p.rfind('/'));
}

// The simulator: beside this program (installed, or in the build tree's
// sim folder), else on PATH.
std::string find_simulator(const std::string& given) {
    // A name given by the user is taken without a check, so a wrong one shows up only when
    // run_demo starts it.
    if (!given.empty()) return given;
    const std::string here = own_folder();
    for (const std::string& c : {here + "/moltera7-sim", here + "/../sim/moltera7-sim"})
        if (exists(c)) return c;
    return "moltera7-sim";
}

// The demo scenario: installed beside the program's prefix, else in the
// source tree (which a package build leaves out: M7_SOURCE_DIR unset).
std::string find_scenario(const std::string& given) {
    if (!given.empty()) return given;
    const std::string here = own_folder();
    std::vector<std::string> candidates{here + "/../share/moltera7/scenarios/demo.json"};
#ifdef M7_SOURCE_DIR
    candidates.push_back(std::string(M7_SOURCE_DIR) + "/sim/scenarios/demo.json");
#endif
    for (const std::string& c : candidates)
        if (exists(c)) return c;
    // Empty means nothing was found; run_demo then stops with kToolStatus before it starts a
    // simulator.
    return "";
}

// What the demo card in the reader is: read from the scenario, so that the
// demo presents the right security code and stays within the card's memory.
struct DemoCard {
    // These values stand when the scenario does not name its own, or cannot be read.
    int type = 11;
    std::string code = "FFFFFF";
};

// A failure to read the file does not leave this function as an exception. Each field is taken
// over as soon as it is read, so a type already read stays even if the code after it is of the
// wrong kind.
DemoCard card_of(const std::string& scenario) {
    DemoCard card;
    try {
        std::ifstream in(scenario);
        // The last two arguments make parse throw on bad input and skip comments in the JSON. A
        // file that did not open reads as empty input, which throws as well.
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, true, true);
        const nlohmann::json& contact = j.at("contact");
        if (contact.contains("type")) card.type = contact.at("type").get<int>();
        if (contact.contains("code")) card.code = contact.at("code").get<std::string>();
    } catch (const std::exception&) {
        // keep the defaults: the demo then shows what the card says to them
    }
    // Whatever is not a hex digit is dropped, so "FF FF FF" becomes "FFFFFF". A code with no
    // digits at all ends up empty, and walk_contact_card then leaves out chk_pwd and wr_pwd.
    std::string digits;
    for (char c : card.code)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    card.code = digits;
    return card;
}

// One finished call as Walk keeps it: the export's name picks the words for the result, the call
// text is what the reader sees.
struct Step {
    std::string export_name;
    std::string call;
    std::int32_t result;
    double seconds;
};

// step runs and records the calls in order, and finish reports on what was recorded, so finish
// comes last. With json set, only finish writes to standard output, which keeps that output a
// single JSON object.
class Walk {
public:
    explicit Walk(bool json) : json_(json) {}

    // Runs one export call, prints its line, and keeps it for the summary.
    template <class Call>
    std::int32_t step(const char* export_name, const std::string& call, Call run, const std::string& what = "") {
        const auto begun = std::chrono::steady_clock::now();
        const std::int32_t result = run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        steps_.push_back(Step{export_name, call, result, seconds});
        if (!json_) {
            std::cout << "  " << std::left << std::setw(38) << call << " " << describe(export_name, result)
                      << "\n";
            if (!what.empty()) std::cout << "      " << what << "\n";
            std::cout << std::flush;
        }
        return result;
    }

    void note(const std::string& text) {
        if (!json_) std::cout << "      " << text << "\n" << std::flush;
    }
    void heading(const std::string& text) {
        if (!json_) std::cout << "\n" << text << "\n";
    }

    // The summary table; the exit status of the first call that did not give 1.
    int finish() {
        int status = 0;
        std::size_t ok = 0;
        nlohmann::json all = nlohmann::json::array();
        for (const Step& s : steps_) {
            // Only 1 counts as success. With the results 1, 0, -4 the status comes from the 0, and
            // the -4 is just listed.
            if (s.result == 1)
                ++ok;
            else if (status == 0)
                status = exit_status(s.result);
            all.push_back({{"export", s.export_name},
                           {"call", s.call},
                           {"result", s.result},
                           {"words", result_words(s.export_name, s.result)},
                           {"seconds", s.seconds}});
        }
        if (json_) {
            std::cout << nlohmann::json{{"steps", all}, {"answered_1", ok}, {"calls", steps_.size()}}.dump()
                      << std::endl;
            return status;
        }
        std::cout << "\nSummary\n";
        std::cout << "  " << std::left << std::setw(17) << "export" << std::right << std::setw(7) << "result"
                  << std::setw(8) << "time" << "  words\n";
        for (const Step& s : steps_) {
            char time[16];
            std::snprintf(time, sizeof time, "%.2fs", s.seconds);
            std::cout << "  " << std::left << std::setw(17) << s.export_name << std::right << std::setw(7)
                      << s.result << std::setw(8) << time << "  " << result_words(s.export_name, s.result) << "\n";
        }
        std::cout << "  " << steps_.size() << " calls, " << ok << " answered 1\n" << std::flush;
        return status;
    }

private:
    bool json_;
    std::vector<Step> steps_;
};


// "3B 02 14 50": hex for people.
std::string spaced(const Bytes& b) {
    std::string out;
    const std::string h = hex_string(b);
    for (std::size_t i = 0; i < h.size(); i += 2) out += (i ? " " : "") + h.substr(i, 2);
    return out;
}

// Drops the unused rest of a fixed-size buffer. cpu_answer_length must not give more than d holds,
// since the end iterator is built from it unchecked.
std::string cpu_answer(const Bytes& d) {
    return spaced(Bytes(d.begin(), d.begin() + static_cast<long>(cpu_answer_length(d))));
}

std::string shown(const Bytes& b) { return spaced(b) + "  \"" + std::string(b.begin(), b.end()) + "\""; }

bool readable(const Bytes& b) {
    for (std::uint8_t c : b)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// For the bytes 4D 37 and the label "read" the line shows 4D 37 and then "M7" in quotes. With a 00
// among the bytes only the hex is shown.
std::string bytes_line(const char* what, const Bytes& b) {
    return std::string(what) + ": " + (readable(b) ? shown(b) : spaced(b));
}

// The order matters: the card is selected and powered before it is read, the code is presented
// before the write, and the power goes off last. A step that fails does not stop the ones after
// it; its result is kept for the summary.
void walk_contact_card(Walk& w, const DemoCard& card) {
    w.heading("Contact card (memory card type " + std::to_string(card.type) + ")");
    const int t = card.type;
    const std::string ts = std::to_string(t);
    w.step("sele_card", "sele_card(" + ts + ")", [&] { return sele_card(t); });
    w.step("power_on_off", "power_on_off(1)", [] { return power_on_off(1); });
    w.step("sele_area", "sele_area(0)", [] { return sele_area(0); });

    // Types 7, 8, 10 and 11 are written from address 32 on.
    const int at = (t >= 7 && t != 9) ? 32 : 0;
    const std::string where = ts + ", " + std::to_string(at);
    Bytes data(16, 0);
    std::int32_t r = w.step("rd_ic", "rd_ic(" + where + ", 16)", [&] { return rd_ic(t, at, 16, data.data()); });
    if (r == 1) w.note(bytes_line("read", data));

    const std::string text = "MOLTERA7";
    if (!card.code.empty()) {
        // The label names the code without printing it, so neither the lines nor the JSON show it.
        w.step("chk_pwd", "chk_pwd(" + ts + ", <code from the scenario>)",
               [&] { return chk_pwd(t, card.code.c_str()); });
    }
    w.step("wr_ic", "wr_ic(" + where + ", 8, \"" + text + "\")",
           [&] { return wr_ic(t, at, static_cast<std::int32_t>(text.size()), text.c_str()); });
    // Back to zeros, so that the note after the second read cannot show bytes left from the first.
    std::fill(data.begin(), data.end(), 0);
    r = w.step("rd_ic", "rd_ic(" + where + ", 8)", [&] { return rd_ic(t, at, 8, data.data()); });
    if (r == 1) w.note(bytes_line("read back", Bytes(data.begin(), data.begin() + 8)));

    unsigned char code[3] = {};
    r = w.step("rd_pwd", "rd_pwd(buffer)", [&] { return rd_pwd(code); });
    if (r == 1) w.note("the code came back (not shown: it is the card's secret)");
    // The code that was just presented is written back, so that the card's code stays what it was.
    if (!card.code.empty())
        w.step("wr_pwd", "wr_pwd(" + ts + ", <the same code>)", [&] { return wr_pwd(t, card.code.c_str()); });
    w.step("era_cmd", "era_cmd(" + where + ", 8)", [&] { return era_cmd(t, at, 8); });
    w.step("power_on_off", "power_on_off(2)", [] { return power_on_off(2); });
}

void walk_cpu_card(Walk& w) {
    w.heading("CPU card");
    w.step("sele_cpu_card", "sele_cpu_card(1)", [] { return sele_cpu_card(1); });
    // The contact card commands powered the card down; the reset needs it on.
    w.step("power_on_off", "power_on_off(1)", [] { return power_on_off(1); });
    // Here and below the buffer starts zeroed and is shown only after a result of 1, cut to the
    // length cpu_answer finds.
    Bytes atr(21, 0);
    std::int32_t r = w.step("restar_cpu_card", "restar_cpu_card(buffer)", [&] { return restar_cpu_card(atr.data()); });
    if (r == 1) w.note("answer to reset: " + cpu_answer(atr));
    Bytes fci(301, 0);
    r = w.step("sele_pboc_app", "sele_pboc_app(buffer)", [&] { return sele_pboc_app(fci.data()); });
    if (r == 1) w.note("answer: " + cpu_answer(fci));
    Bytes pub(34, 0);
    r = w.step("r_pub_data", "r_pub_data(buffer)", [&] { return r_pub_data(pub.data()); });
    if (r == 1) w.note("public data: " + cpu_answer(pub));
}

void walk_stripe(Walk& w) {
    w.heading("Magnetic stripe (the simulator swipes the card by itself)");
    char tracks[300] = {};
    const std::int32_t r = w.step("Rcard", "Rcard(buffer, 2)", [&] { return Rcard(tracks, 2); });
    // The buffer started as zeros, so a first byte other than 0 means that text arrived, even when
    // the result is not 1. Only its length is printed.
    if (r == 1 || tracks[0]) w.note("track 2 read (" + std::to_string(std::strlen(tracks)) + " characters; not shown: track data)");
    // A local array rather than a literal, because Wcard is given a writable buffer, as in
    // wcard_verb.
    char text[] = "1234567890123456=2512";
    w.step("Wcard", "Wcard(\"1234567890123456=2512\", 2)", [&] { return Wcard(text, 2); });
    char none[] = "";
    // Type 6 resets the stripe unit, so no track text is needed.
    w.step("Wcard", "Wcard(\"\", 6)", [&] { return Wcard(none, 6); });
}

void walk_pin_pad(Walk& w, const char* settings) {
    w.heading("PIN pad (the simulator types the keys)");
    char keys[128] = {};
    const std::int32_t r =
        w.step("Readkey", std::string("Readkey(\"") + settings + "\", buffer, 1)", [&] { return Readkey(settings, keys, 1); });
    if (r == 1) w.note(std::to_string(std::strlen(keys)) + " keys entered (not shown: a PIN)");
}

void walk_link_end(Walk& w) {
    w.heading("External port and closing");
    w.step("sele_exp_port", "sele_exp_port(2, 'A')", [] { return sele_exp_port(2, 'A'); });
    w.step("Init_com", "Init_com(\"1,9600,n,8,1\")", [] { return Init_com("1,9600,n,8,1"); });
    // close_com gives no result, so it is a note and not a step: it is absent from the summary,
    // the count of calls and the JSON.
    close_com();
    w.note("close_com(): the link is closed");
}

}  // namespace

int run_demo(const DemoOptions& options) {
    const std::string program = find_simulator(options.simulator);
    const std::string scenario = find_scenario(options.scenario);
    if (scenario.empty())
        return print_failure("tool",
                             "demo: the demo scenario demo.json is not installed and not in the source tree; "
                             "name one with --scenario",
                             kToolStatus, options.json, "demo");
    SimProcess sim;
    std::string error;
    if (!sim.start(program, scenario, error)) return print_failure("tool", "demo: " + error, kToolStatus, options.json, "demo");
    // The library finds comN through MOLTERA7_COMn at every open.
    setenv("MOLTERA7_COM1", sim.device().c_str(), 1);
    setenv("MOLTERA7_COM2", sim.device().c_str(), 1);
    if (!options.json)
        std::cout << "moltera7 demo: simulator on " << sim.device() << " (com1 and com2), scenario " << scenario
                  << "\n";

    Walk w(options.json);
    const DemoCard card = card_of(scenario);
    const char* settings = "1,9600,n,8,1";
    w.heading("Serial link");
    w.step("Init_com", "Init_com(\"1,9600,n,8,1\")", [&] { return Init_com(settings); });
    walk_contact_card(w, card);
    walk_cpu_card(w);
    walk_stripe(w);
    walk_pin_pad(w, settings);
    walk_link_end(w);
    return w.finish();
}

}  // namespace m7::cli
