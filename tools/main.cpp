// moltera7: the card terminal from the command line, one verb per export.
//
// Every verb is one process, and the library keeps nothing between
// processes, so each verb (but exp-port and readkey, which open ports of
// their own) first gives Init_com the settings, as a host's first call would.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <iostream>
#include <regex>
#include <string>

#include "console.h"
#include "moltera7.h"
#include "report.h"
#include "status.h"
#include "verbs.h"

namespace m7::cli {
namespace {

constexpr const char* kDefaultSettings = "1,9600,n,8,1";
constexpr std::int32_t kMaxReadLength = 65536;  // the address field has 16 bits

// Buffer sizes the exports write into.
constexpr std::size_t kResetAnswer = MOLTERA7_RESET_ANSWER_SIZE;
constexpr std::size_t kSelectAnswer = MOLTERA7_SELECT_ANSWER_SIZE;
constexpr std::size_t kPublicDataAnswer = MOLTERA7_PUBLIC_DATA_SIZE;
constexpr std::size_t kTrackBuffer = MOLTERA7_TRACK_TEXT_SIZE;
constexpr std::size_t kKeyBuffer = MOLTERA7_KEY_ENTRY_SIZE;
constexpr std::size_t kCodeBuffer = MOLTERA7_CODE_SIZE;

// Shared by main, which lets CLI11 fill it, and Cli, which holds a reference and so sees the
// parsed values. It must outlive both.
struct Global {
    std::string settings = kDefaultSettings;
    std::string port;  // --port: the device of com1 for this call
    bool json = false;
    bool trace = false;
    bool verbose = false;
};

// Says on standard error which device the library opens for the port a
// settings text names, by the library's own rule (MOLTERA7_COMn, else
// /dev/ttyS(n-1)). Always when no variable maps the port, since then a
// real serial line of this machine is opened; else with --verbose.
void announce_device(const Global& g, char digit) {
    if (digit < '1' || digit > '9') return;
    const std::string variable = std::string("MOLTERA7_COM") + digit;
    const char* mapped = std::getenv(variable.c_str());
    const std::string com = std::string("com") + digit;
    if (mapped && *mapped) {
        if (g.verbose)
            std::cerr << "moltera7: " << com << " is " << mapped << " ("
                      << (digit == '1' && !g.port.empty() ? "--port" : variable) << ")" << std::endl;
        return;
    }
    // --port maps com1 alone: naming it for another port would send the
    // user after an option that changes nothing.
    std::cerr << "moltera7: " << com << " is /dev/ttyS" << (digit - '1') << " (" << variable << " is not set; "
              << (digit == '1' ? "--port DEVICE or " : "") << variable << "=DEVICE names another"
              << (digit != '1' && !g.port.empty() ? "; --port maps com1 only" : "") << ")" << std::endl;
}

// The rates a settings text can set, as Init_com and Readkey look for them:
// anywhere in the text, the last of this list found winning. With none of
// them the line keeps the rate the port had, and the call still succeeds,
// so a rate the user meant but the library does not know would go unnoticed.
constexpr const char* kSettingsRates[] = {"9600", "4800", "2400", "1200"};
// Init_com keeps, and looks in, only the first 12 characters of its text
// (Readkey looks in the whole of its own): a rate beyond them is not seen.
constexpr std::size_t kInitComSees = 12;

// "" when the rate the text gives is the rate the line gets; else what
// happens instead.
std::string rate_warning(const std::string& settings) {
    const char* applied = nullptr;
    for (const char* rate : kSettingsRates)
        if (settings.find(rate) != std::string::npos) applied = rate;
    const std::size_t comma = settings.find(',');
    const std::string given =
        comma == std::string::npos ? "" : settings.substr(comma + 1, settings.find(',', comma + 1) - comma - 1);
    if (applied && given == applied) return "";
    const std::string rate = given.empty() ? "names no rate" : "has the rate '" + given + "'";
    const std::string known = "(the settings know 1200, 2400, 4800 and 9600)";
    if (!applied) return "settings text " + rate + " " + known + ": the line keeps the rate the port had";
    return "settings text " + rate + " " + known + ": the line runs at " + applied + ", which the text holds";
}

// Thrown for a command line that parses but cannot be run as given.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown when the tool itself cannot go on (no code could be read).
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// strnlen stops at size, so a buffer filled to its last byte without a terminating zero is still
// read within its bounds.
std::string text_of(const char* buffer, std::size_t size) { return std::string(buffer, strnlen(buffer, size)); }

class Cli {
public:
    explicit Cli(Global& g) : g_(g) {}

    // Init_com with the settings; its failure is what the verb reports.
    bool open_link(Report& r) {
        announce_device(g_, g_.settings.empty() ? '\0' : g_.settings[0]);
        r.warning = rate_warning(g_.settings.substr(0, kInitComSees));
        const std::int32_t opened = Init_com(g_.settings.c_str());
        if (opened == 1) return true;
        r.export_name = "Init_com";
        r.result = opened;
        return false;
    }

    template <class Call>
    int linked(const char* export_name, Call call) {
        // When the link does not open, call is skipped and what open_link put into the report is
        // printed, so there is one report either way.
        Report r;
        if (open_link(r)) {
            r.export_name = export_name;
            call(r);
        }
        return print_report(r, g_.json);
    }

    template <class Call>
    int unlinked(const char* export_name, Call call, char port_digit = '\0', const std::string& settings = "") {
        announce_device(g_, port_digit);
        Report r;
        if (!settings.empty()) r.warning = rate_warning(settings);
        r.export_name = export_name;
        call(r);
        return print_report(r, g_.json);
    }

    static std::string read_code(const char* prompt) {
        SecretText code;
        // No input is a ToolError, which main ends with kToolStatus, while a code that is there
        // but malformed is a UsageError and ends with kUsageStatus.
        if (!read_hidden_line(prompt, code)) throw ToolError("no security code on standard input");
        // A typing slip such as the letter O is stopped here and does not go to the card as a
        // code.
        for (char c : code.text())
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                throw UsageError("the security code is hexadecimal digits, two per byte");
        if (code.text().empty()) throw UsageError("the security code is empty");
        return code.text();
    }

    int chk_pwd_verb(std::int32_t type) {
        SecretText code;
        // The code is read before linked opens the link, so the port is not held while someone
        // types, and a refused entry ends the verb before anything is sent to the card terminal.
        code.text() = read_code("Security code: ");
        return linked("chk_pwd", [&](Report& r) { r.result = chk_pwd(type, code.c_str()); });
    }

    int wr_pwd_verb(std::int32_t type) {
        SecretText code;
        code.text() = read_code("New security code: ");
        // Only a person at the keyboard is asked twice. Input from a pipe or a file is taken as
        // one line.
        if (isatty(0)) {
            SecretText again;
            again.text() = read_code("Again: ");
            if (again.text() != code.text()) throw UsageError("the two entries differ; nothing was written");
        }
        return linked("wr_pwd", [&](Report& r) { r.result = wr_pwd(type, code.c_str()); });
    }

    int rd_ic_verb(std::int32_t type, std::int32_t start, std::int32_t length) {
        if (length > kMaxReadLength) throw UsageError("length above 65536");
        return linked("rd_ic", [&](Report& r) {
            Bytes data(static_cast<std::size_t>(length > 0 ? length : 0));
            r.result = rd_ic(type, start, length, data.data());
            if (r.result == 1) r.data = data;
            r.origin = static_cast<std::size_t>(start > 0 ? start : 0);
        });
    }

    int wr_ic_verb(std::int32_t type, std::int32_t start, const std::string& hex) {
        const auto data = parse_hex(hex);
        if (!data || data->empty()) throw UsageError("DATA is bytes in hex, e.g. 31323334");
        for (std::uint8_t b : *data)
            if (b == 0) throw UsageError("a 00 byte cannot be written: the data go as a zero-terminated text");
        // 31323334 becomes the text 1234, and the length passed on is 4. Since no byte is 0,
        // c_str() and size() agree on where the data end.
        const std::string text(data->begin(), data->end());
        return linked("wr_ic", [&](Report& r) {
            r.result = wr_ic(type, start, static_cast<std::int32_t>(text.size()), text.c_str());
        });
    }

    int rd_pwd_verb(unsigned length) {
        return linked("rd_pwd", [&](Report& r) {
            // The buffer has the full size the export may write, whatever length was asked for;
            // length only cuts what is printed.
            Bytes code(kCodeBuffer, 0);
            r.result = rd_pwd(code.data());
            if (r.result == 1) r.data = Bytes(code.begin(), code.begin() + length);
            // explicit_bzero, since a plain memset on a buffer that is about to go may be
            // optimised away.
            explicit_bzero(code.data(), code.size());
        });
    }

    template <class Export>
    int cpu_answer_verb(const char* export_name, std::size_t capacity, Export call) {
        return linked(export_name, [&](Report& r) {
            // capacity must be at least what the export writes, as the export gets only a pointer
            // and cannot tell the size. The answer is then cut to the length that
            // cpu_answer_length finds in it.
            Bytes answer(capacity, 0);
            r.result = call(answer.data());
            if (r.result == 1) r.data = Bytes(answer.begin(), answer.begin() + static_cast<long>(cpu_answer_length(answer)));
        });
    }

    int rcard_verb(std::int32_t type) {
        return linked("Rcard", [&](Report& r) {
            char buffer[kTrackBuffer] = {};
            {
                // The inner block ends the wait, and with it the raw mode and the countdown,
                // before the report is printed.
                EscapeWait wait("Swipe the card", 15);
                r.result = Rcard(buffer, type);
            }
            if (buffer[0]) r.text = text_of(buffer, sizeof buffer);
            explicit_bzero(buffer, sizeof buffer);
        });
    }

    // The text on the command line shows in ps and in the shell's history;
    // from standard input it shows nowhere, and is wiped once written.
    int wcard_verb(std::int32_t type, const std::string& given_text, bool given) {
        // Types outside 1 to 5 do not ask for text: 6 needs none, and a wrong number goes to Wcard
        // as it is, for its own result.
        const bool needs_text = type >= 1 && type <= 5;
        SecretText tracks;
        if (given) tracks.text() = given_text;
        if (needs_text && !given && !read_line("Track text (two tracks joined by 'a'): ", tracks.text()))
            throw ToolError("no track text on standard input");
        std::vector<char> buffer(tracks.text().begin(), tracks.text().end());
        buffer.push_back('\0');
        // Declared after buffer, wipe is destroyed before it, while the memory is still there.
        // Being a destructor, it also runs when linked throws.
        struct Wipe {
            std::vector<char>& b;
            ~Wipe() { explicit_bzero(b.data(), b.size()); }
        } wipe{buffer};
        return linked("Wcard", [&](Report& r) {
            // Nothing is swiped for type 6, so there is no countdown and no Escape query.
            if (type == 6) {
                r.result = Wcard(buffer.data(), type);
                return;
            }
            EscapeWait wait("Swipe the card to write it", 15);
            r.result = Wcard(buffer.data(), type);
        });
    }

    int readkey_verb(std::int32_t mode, const std::string& pad_settings) {
        const std::string& settings = pad_settings.empty() ? g_.settings : pad_settings;
        return unlinked("Readkey", [&](Report& r) {
            char keys[kKeyBuffer] = {};
            if (mode == 1 || mode == 2) {
                EscapeWait wait("Type on the PIN pad, then Enter; 8 s without a key ends it", 8);
                r.result = Readkey(settings.c_str(), keys, mode);
            } else {
                r.result = Readkey(settings.c_str(), keys, mode);
            }
            if (r.result == 1 && (mode == 1 || mode == 2)) r.text = text_of(keys, sizeof keys);
            explicit_bzero(keys, sizeof keys);
        }, settings.empty() ? '\0' : settings[0], settings);
    }

private:
    Global& g_;
};

// A whole word as a number (0x.. in hex); nullopt for anything else.
std::optional<std::int32_t> integer_of(const std::string& word) {
    try {
        std::size_t used = 0;
        // Base 0 lets the prefix decide: 0x41 and 65 are the same, and 010 is octal, so 8.
        const long v = std::stol(word, &used, 0);
        // Characters left over after the number make it no number: "12x" uses two of three and
        // gives nullopt.
        if (used == word.size()) return static_cast<std::int32_t>(v);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::int32_t power_mode(const std::string& word) {
    if (word == "on") return 1;
    if (word == "off") return 2;
    // Numbers other than 1 and 2 are passed on, and the library's result tells what it makes of
    // them. Only a word that is no number is refused here.
    if (const auto n = integer_of(word)) return *n;
    throw UsageError("MODE is on, off, 1 or 2");
}

std::int32_t selector_of(const std::string& word) {
    // One character stands for its own code, so "A" gives 65, the same as "65" or "0x41". The cast
    // keeps bytes above 7F positive.
    if (word.size() == 1) return static_cast<unsigned char>(word[0]);
    if (const auto n = integer_of(word)) return *n;
    throw UsageError("SELECTOR is one letter (A, B, C or K) or a number");
}

// What --help says after the options, in the layout of CLI11's own lists
// so that the manual page is made from it like the rest of --help.
struct HelpItem {
    const char* term;
    const char* text;
};
struct HelpSection {
    const char* heading;
    std::vector<HelpItem> items;
    const char* closing;  // a paragraph after the items, or nullptr
};

const std::vector<HelpSection>& help_sections() {
    static const std::vector<HelpSection> sections = {
        {"Exit status",
         {{"0", "the result is 1 (success), or the verb has no result (close, ports)"},
          {"10 to 18", "the results 0 to -8: 10 - result (10 for 0, 11 for -1, 14 for -4, 18 for -8)"},
          {"51 to 53", "the results -41 to -43: 10 - result"},
          {"9", "a result no table names"},
          {"2", "the command line is wrong: an unknown verb, a missing or bad argument"},
          {"3", "the tool could not go on: no code or text on standard input, no simulator"}},
         "Every result is printed with its meaning in words, and what the system said behind a failure "
         "(the device, the reason) follows on standard error. When Init_com, which every card verb calls "
         "first, fails, its result is the one reported."},
        {"Environment",
         {{"MOLTERA7_SETTINGS", "the settings text, when --settings is not given"},
          {"MOLTERA7_COMn", "the device of comN (N 1 to 9), e.g. /dev/ttyUSB0; unset: /dev/ttyS(N-1). "
                            "--port sets MOLTERA7_COM1 for the call"},
          {"MOLTERA7_TRACE", "1 or stderr: the wire trace on standard error; a path holding a '/': appended "
                             "to that file. Read when the library loads, which is why --trace starts the "
                             "program anew with it set"},
          {"TERM", "dumb (or unset): the countdown of a wait is written as plain lines"}},
         nullptr},
    };
    return sections;
}

// `text` in lines of at most kWidth columns, every line after the first
// indented by `indent`.
constexpr std::size_t kWidth = 100;
// Fills the lines word by word. Both callers pass equal values for first_column and indent, and
// the test column > first_column relies on that to tell whether a word already stands on the line.
std::string wrapped(const std::string& text, std::size_t first_column, std::size_t indent) {
    std::string out;
    std::size_t column = first_column;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word: at column 95 a word of 4 fits and ends at 100, while
        // one of 5 moves to the next line. A word longer than a line is not split.
        if (column > first_column && column + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > first_column) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        at = end + 1;
    }
    return out;
}

std::string help_footer() {
    constexpr std::size_t kColumn = 30;  // where CLI11 starts an option's description
    std::string s;
    for (const HelpSection& section : help_sections()) {
        s += std::string("\n") + section.heading + ":\n";
        for (const HelpItem& item : section.items) {
            std::string line = std::string("  ") + item.term;
            // Two spaces and MOLTERA7_SETTINGS make 19 columns, so 11 spaces follow to reach 30. A
            // term too long for that gets its text on the next line, at the same column.
            line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ')
                                          : "\n" + std::string(kColumn, ' ');
            s += line + wrapped(item.text, kColumn, kColumn) + "\n";
        }
        if (section.closing) s += wrapped(section.closing, 0, 0) + "\n";
    }
    return s;
}

// The first word that is neither an option nor an option's value: the verb
// the user meant. "" when there is none.
std::string verb_word(int argc, char** argv, const std::vector<std::string>& valued_options) {
    // Works on the raw arguments, because it is needed after CLI11 has given up on them.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (a.size() > 1 && a[0] == '-') {
            // An option with its value after a space takes two words, with = only one. In "--port
            // /dev/ttyUSB0 foo" the device is skipped and foo is returned; without this the device
            // would be reported as an unknown verb.
            if (a.find('=') == std::string::npos &&
                std::find(valued_options.begin(), valued_options.end(), a) != valued_options.end())
                ++i;
            continue;
        }
        return a;
    }
    return "";
}

// Whether --json is on the command line, for a line CLI11 could not parse.
bool json_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a == "--json" || a.rfind("--json=", 0) == 0) return true;
    }
    return false;
}

// CLI11's words for a command line it refused, said as the rest of the
// tool says things: what is wrong, with the verb, in the user's terms.
// `verb` is the verb's subcommand when the line names one.
std::string parse_failure(const CLI::ParseError& e, const CLI::App* verb) {
    const std::string what = e.what();
    const std::string name = verb ? verb->get_name() : "";
    const std::string where = verb ? name + ": " : "";
    const std::string help = " (moltera7 " + (verb ? name + " " : "") + "--help)";
    std::smatch m;
    // "moltera7 rd-ic TYPE START LENGTH", for the words that need it.
    std::string usage = "moltera7 " + name;
    if (verb)
        for (const CLI::Option* o : verb->get_options())
            if (o->get_positional()) usage += " " + (o->get_required() ? o->get_name() : "[" + o->get_name() + "]");
    if (dynamic_cast<const CLI::ConversionError*>(&e) &&
        std::regex_match(what, m, std::regex("Could not convert: (.*) = (.*)"))) {
        const bool numeric = std::regex_match(m[2].str(), std::regex("[-+]?(0[xX][0-9a-fA-F]+|[0-9]+)"));
        return where + m[1].str() +
               (numeric ? " " + m[2].str() + " lies outside -2147483648 to 2147483647"
                        : " is a whole number (decimal, or hex as 0x20), not '" + m[2].str() + "'") +
               help;
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        if (!verb) return "a verb is missing: moltera7 [OPTIONS] VERB ... (moltera7 --help lists the verbs)";
        if (std::regex_match(what, m, std::regex("(.*) is required")))
            return where + m[1].str() + " is missing: " + usage + help;
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) &&
        std::regex_match(what, m, std::regex("The following arguments? (was|were) not expected: (.*)"))) {
        const std::string extra = m[2].str();
        if (extra[0] == '-') return where + "no option " + extra + help;
        // A code on the command line would show in ps and in the shell's history.
        const bool code = name == "chk-pwd" || name == "wr-pwd";
        return where + "'" + extra + "' is more than " + usage +
               (code ? " takes: the security code is read from a prompt or standard input, never the command line"
                     : " takes") +
               help;
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e) &&
        std::regex_match(what, m, std::regex("(.*): Value (.*) not in range (.*) to (.*)")))
        return where + m[1].str() + " is " + m[3].str() + " to " + m[4].str() + ", not " + m[2].str() + help;
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) &&
        std::regex_match(what, m, std::regex("(.*): [0-9]+ required ([A-Z]+) missing")))
        return where + m[1].str() + " needs a value (" + m[2].str() + ")" + help;
    return where + what + help;
}

// --trace: the library reads MOLTERA7_TRACE once, when it is loaded, which
// for this program is before main. So the program starts itself anew with
// the variable set, before any library call; the new process sees it set
// and goes on.
void trace_by_restart(char** argv) {
    const char* now = std::getenv("MOLTERA7_TRACE");
    // This ends the restarts: the new process has the same arguments, --trace included, and
    // without the check would start itself again and again.
    if (now && std::strcmp(now, "stderr") == 0) return;
    setenv("MOLTERA7_TRACE", "stderr", 1);
    // execv returns only when it fails. On success the program parses the same arguments afresh,
    // with the environment as it stands now, so a device set through --port goes along. After a
    // failure the verb still runs, without a trace.
    execv("/proc/self/exe", argv);
    std::cerr << "moltera7: --trace: cannot start anew (" << std::strerror(errno) << "); no trace\n";
}

}  // namespace
}  // namespace m7::cli

int main(int argc, char** argv) {
    using namespace m7::cli;
    Global g;
    if (const char* s = std::getenv("MOLTERA7_SETTINGS"); s && *s) g.settings = s;
    Cli cli(g);

    CLI::App app{"moltera7: the card terminal from the command line, through libmoltera7.\n"
                 "Hex in, hex out. Security codes are read from a prompt without echo, or from\n"
                 "standard input when it is not a terminal; never from the command line."};
    app.name("moltera7");
    app.add_option("--settings", g.settings, "settings text given to Init_com (and to Readkey)")
        ->default_str(kDefaultSettings);
    app.add_flag("--json", g.json, "print one JSON object per verb");
    app.add_flag("--trace", g.trace, "print every byte on the wire to standard error (secrets masked)");
    app.add_option("--port", g.port, "the device of com1 for this call, as MOLTERA7_COM1 (e.g. /dev/ttyUSB0)")
        ->type_name("DEVICE");
    app.add_flag("--verbose,-v", g.verbose, "say on standard error which device each verb opens");
    app.set_version_flag("-V,--version", std::string("moltera7 ") + moltera7_version(),
                         "print the library's version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(help_footer());

    std::function<int()> run;
    std::vector<std::string> verb_names;
    auto verb = [&](const char* name, const char* help) {
        verb_names.emplace_back(name);
        CLI::App* sub = app.add_subcommand(name, help);
        sub->fallthrough();
        return sub;
    };
    // The arguments of the verbs.
    std::int32_t type = 0, start = 0, length = 0, number = 0;
    std::string word, text, pad_settings, scenario, simulator;
    unsigned code_length = 3;

    verb("init", "Init_com: open the port of the settings and shake hands with the terminal")
        ->callback([&] {
            run = [&] {
                return cli.unlinked("Init_com", [&](Report& r) { r.result = Init_com(g.settings.c_str()); },
                                    g.settings.empty() ? '\0' : g.settings[0], g.settings.substr(0, kInitComSees));
            };
        });

    // Each verb is a process of its own, so there is no link left to close:
    // close_com is called as a host would, and has no result to report.
    verb("close", "close_com: close the link (it has no result)")->callback([&] {
        run = [&] {
            if (g.verbose) std::cerr << "moltera7: close_com opens no device" << std::endl;
            close_com();
            Report r;
            r.export_name = "close_com";
            r.has_result = false;
            r.note = "close_com: the link is closed";
            return print_report(r, g.json);
        };
    });

    CLI::App* v = verb("exp-port", "sele_exp_port: tell the terminal which external port to use");
    v->add_option("PORT", number, "serial port 1 to 4 (com1 to com4)")->required();
    v->add_option("SELECTOR", word, "A, B, C or K")->required();
    v->callback([&] {
        run = [&] {
            const std::int32_t selector = selector_of(word);
            const char digit = number >= 1 && number <= 4 ? static_cast<char>('0' + number) : '\0';
            return cli.unlinked("sele_exp_port", [&](Report& r) { r.result = sele_exp_port(number, selector); }, digit);
        };
    });

    v = verb("sele-card", "sele_card: select the contact card type");
    v->add_option("TYPE", type, "card type 1 to 12")->required();
    v->callback([&] { run = [&] { return cli.linked("sele_card", [&](Report& r) { r.result = sele_card(type); }); }; });

    v = verb("power", "power_on_off: power the contact card on or off");
    v->add_option("MODE", word, "on (1) or off (2)")->required();
    v->callback([&] {
        run = [&] {
            const std::int32_t mode = power_mode(word);
            return cli.linked("power_on_off", [&](Report& r) { r.result = power_on_off(mode); });
        };
    });

    v = verb("sele-area", "sele_area: select an area of the contact card");
    v->add_option("AREA", number, "area 0 to 8")->required();
    v->callback([&] { run = [&] { return cli.linked("sele_area", [&](Report& r) { r.result = sele_area(number); }); }; });

    v = verb("rd-ic", "rd_ic: read memory-card data (printed in hex)");
    v->add_option("TYPE", type, "card type 1 to 11")->required();
    v->add_option("START", start, "start address")->required();
    v->add_option("LENGTH", length, "number of bytes")->required();
    v->callback([&] { run = [&] { return cli.rd_ic_verb(type, start, length); }; });

    v = verb("wr-ic", "wr_ic: write memory-card data given in hex (no 00 bytes)");
    v->add_option("TYPE", type, "card type 1 to 11")->required();
    v->add_option("START", start, "start address")->required();
    v->add_option("DATA", word, "the bytes in hex, e.g. 31323334")->required();
    v->callback([&] { run = [&] { return cli.wr_ic_verb(type, start, word); }; });

    v = verb("chk-pwd", "chk_pwd: present the security code (read from a prompt or standard input)");
    v->add_option("TYPE", type, "card type 7 to 11")->required();
    v->callback([&] { run = [&] { return cli.chk_pwd_verb(type); }; });

    v = verb("rd-pwd", "rd_pwd: read the card's security code (printed in hex)");
    v->add_option("--length", code_length, "code bytes to print: 2 or 3 (a 2-byte code leaves the third 00)")
        ->check(CLI::Range(2, 3));
    v->callback([&] { run = [&] { return cli.rd_pwd_verb(code_length); }; });

    v = verb("wr-pwd", "wr_pwd: write a new security code (read from a prompt, twice, or standard input)");
    v->add_option("TYPE", type, "card type 7 to 11")->required();
    v->callback([&] { run = [&] { return cli.wr_pwd_verb(type); }; });

    v = verb("era", "era_cmd: erase a memory-card area");
    v->add_option("TYPE", type, "card type")->required();
    v->add_option("START", start, "start address")->required();
    v->add_option("COUNT", length, "number of bytes")->required();
    v->callback([&] { run = [&] { return cli.linked("era_cmd", [&](Report& r) { r.result = era_cmd(type, start, length); }); }; });

    v = verb("sele-cpu", "sele_cpu_card: select the CPU card slot");
    v->add_option("SLOT", number, "slot 1 to 6")->required();
    v->callback([&] { run = [&] { return cli.linked("sele_cpu_card", [&](Report& r) { r.result = sele_cpu_card(number); }); }; });

    verb("reset-cpu", "restar_cpu_card: reset the CPU card and print its answer to reset")->callback([&] {
        run = [&] { return cli.cpu_answer_verb("restar_cpu_card", kResetAnswer, restar_cpu_card); };
    });
    verb("pboc-select", "sele_pboc_app: select the PBOC application directory (3F01) and print the answer")
        ->callback([&] { run = [&] { return cli.cpu_answer_verb("sele_pboc_app", kSelectAnswer, sele_pboc_app); }; });
    verb("pub-data", "r_pub_data: read the public-data file (SFI 21) and print it")->callback([&] {
        run = [&] { return cli.cpu_answer_verb("r_pub_data", kPublicDataAnswer, r_pub_data); };
    });

    v = verb("rcard", "Rcard: read magnetic stripe tracks while the card is swiped (Esc aborts)");
    v->add_option("TYPE", type, "1, 2, 3: track 1, 2, 3; 4: tracks 2 and 1; 5: tracks 2 and 3")->required();
    v->callback([&] { run = [&] { return cli.rcard_verb(type); }; });

    v = verb("wcard", "Wcard: write magnetic stripe tracks while the card is swiped (Esc aborts)");
    v->add_option("TYPE", type, "1 to 5 as for rcard; 6: reset the stripe unit")->required();
    CLI::Option* tracks = v->add_option("TEXT", text, "the track text (two tracks joined by 'a'); read from standard input when left out");
    v->callback([&] { run = [&] { return cli.wcard_verb(type, text, tracks->count() > 0); }; });

    v = verb("readkey", "Readkey: read an entry from the PIN pad (Esc aborts)");
    v->add_option("MODE", number, "1 or 2: an entry (two start bytes); 3: the pad's mode 3, nothing read")->required();
    v->add_option("--pad", pad_settings, "the PIN pad's own settings text (default: --settings)");
    v->callback([&] { run = [&] { return cli.readkey_verb(number, pad_settings); }; });

    v = verb("ports", "list the serial devices (from sysfs, none opened), who may open them, and the MOLTERA7_COMn mappings");
    bool all_ports = false;
    v->add_flag("--all", all_ports, "also the ttyS ports with no UART behind them");
    v->callback([&] { run = [&] { return list_ports(g.json, all_ports); }; });

    v = verb("demo", "start the simulator on a pty and walk through every export");
    v->add_option("--scenario", scenario, "scenario file (default: the shipped demo scenario)");
    v->add_option("--sim", simulator, "the simulator program (default: moltera7-sim beside moltera7, or on PATH)");
    v->callback([&] {
        run = [&] {
            DemoOptions o;
            o.scenario = scenario;
            o.simulator = simulator;
            o.self = argv[0];
            o.json = g.json;
            return run_demo(o);
        };
    });

    // A command line that does not parse has set nothing, --json included.
    const bool json = g.json || json_asked(argc, argv);
    const std::string typed_verb = verb_word(argc, argv, {"--settings", "--port"});
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // CLI11 would say only that a subcommand is required.
        if (!typed_verb.empty() && std::find(verb_names.begin(), verb_names.end(), typed_verb) == verb_names.end())
            return print_failure("usage", "unknown verb '" + typed_verb + "' (moltera7 --help lists the verbs)",
                                 kUsageStatus, json);
        const CLI::App* sub = typed_verb.empty() ? nullptr : app.get_subcommand(typed_verb);
        return print_failure("usage", parse_failure(e, sub), kUsageStatus, json, typed_verb);
    }
    // Before any library call: the library reads the variable at each open.
    if (!g.port.empty()) setenv("MOLTERA7_COM1", g.port.c_str(), 1);
    if (g.trace) trace_by_restart(argv);
    try {
        return run();
    } catch (const UsageError& e) {
        return print_failure("usage", e.what(), kUsageStatus, json, typed_verb);
    } catch (const std::exception& e) {
        return print_failure("tool", e.what(), kToolStatus, json, typed_verb);
    }
}
