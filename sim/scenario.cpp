// Scenario files: strict JSON, so that a misspelt key is an error rather
// than a default silently taken.
#include "scenario.h"

#include "os/hex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace m7::sim {
namespace {

using nlohmann::json;

// Turns the JSON text of a scenario into plain structs and refuses whatever it does not recognise.
// parse_scenario runs the stages in a fixed order, and each read_ function fills one part of the
// result, first passing its object through only() and then fetching values with boolean(),
// integer(), text() and hex(). Errors leave by fail(), which throws ScenarioError prefixed with
// the JSON path that is handed down from caller to callee. The name table here serves both lookup
// directions and is indexed by the value of Cmd, so its order must match that enum entry for
// entry.
constexpr const char* kCmdNames[kCmdCount] = {
    "handshake",  "ext_port",    "probe",        "select_type",  "power_on",  "power_off",
    "select_area", "read",       "write",        "check_code",   "read_code", "write_code",
    "erase",      "select_slot", "reset_cpu",    "apdu",         "stripe_read", "stripe_write",
    "stripe_abort", "stripe_reset", "pin_start", "pin_end",      "pin_mode3",
};

// Bounds a fault's "bytes" and "at". 1 << 20 is 1048576, a quarter of kMaxQueued in model.h.
constexpr std::size_t kMaxFaultBytes = 1u << 20;
// Ten minutes, the ceiling for the delays and pauses. Converted to nanoseconds it is 6e11, far
// inside a 64-bit integer.
constexpr Millis kMaxMillis = 600000;

// Marked noreturn because callers go on to use the value they have just checked, with no return
// after the call.
[[noreturn]] void fail(const std::string& path, const std::string& what) { throw ScenarioError(path + ": " + what); }

// Refuses keys other than `allowed`.
void only(const json& j, const std::string& path, std::initializer_list<const char*> allowed) {
    // Comes first because a list or a plain value has no keys to compare.
    if (!j.is_object()) fail(path, "must be an object");
    for (const auto& item : j.items()) {
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* k) { return item.key() == k; });
        if (!known) fail(path + "." + item.key(), "unknown key");
    }
}

// An empty path stands for the top level, so an error there reads "seed: ..." and not ".seed:
// ...".
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The fallback applies only when the key is absent. A key present with null is an error, not a
// request for the default.
bool boolean(const json& j, const std::string& path, const char* key, bool fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_boolean()) fail(join(path, key), "must be true or false");
    return j[key].get<bool>();
}

// Both bounds are inclusive, and the fallback is returned without being checked against them, so a
// caller must pass one that fits.
std::int64_t integer(const json& j, const std::string& path, const char* key, std::int64_t fallback,
                     std::int64_t lo, std::int64_t hi) {
    if (!j.contains(key)) return fallback;
    const json& v = j[key];
    // Tests how the number is written, not its value: 5 passes, 5.0 is a float and is refused.
    if (!v.is_number_integer()) fail(join(path, key), "must be a whole number");
    const std::int64_t n = v.get<std::int64_t>();
    if (n < lo || n > hi) fail(join(path, key), "must be " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
}

// Takes the value itself, not its parent and key, so that list elements can be read the same way
// as members.
std::string text(const json& v, const std::string& path) {
    if (!v.is_string()) fail(path, "must be a string");
    return v.get<std::string>();
}

Bytes hex(const json& v, const std::string& path) {
    Bytes out;
    std::string why;
    if (!parse_hex(text(v, path), out, &why)) fail(path, why);
    return out;
}

// Builds a set with one flag per command, indexed like kCmdNames. An empty list gives an empty
// set, which matches no command.
std::array<bool, kCmdCount> commands(const json& v, const std::string& path) {
    std::array<bool, kCmdCount> set{};
    // A lone name is wrapped into a list of one, so "read" and ["read"] mean the same.
    const json list = v.is_array() ? v : json::array({v});
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string name = text(list[i], path);
        if (name == "any") {
            // The loop goes on after "any", so a misspelt name later in the list is still
            // reported.
            set.fill(true);
        } else if (auto c = cmd_from_name(name)) {
            set[static_cast<std::size_t>(*c)] = true;
        } else {
            fail(path, "unknown command \"" + name + "\"");
        }
    }
    return set;
}

// The type has to be read before the memory and the code, since it fixes the size of both.
void read_contact(const json& j, ContactCard& k) {
    const std::string path = "contact";
    only(j, path, {"present", "powered", "type", "memory", "code", "retries"});
    k.present = boolean(j, path, "present", k.present);
    // An absent card cannot be powered: "present": false with "powered": true ends up unpowered.
    k.powered = boolean(j, path, "powered", k.powered) && k.present;
    k.type = static_cast<int>(integer(j, path, "type", k.type, 1, 11));
    // The memory gets its full size here and keeps it; everything below only overwrites bytes in
    // place.
    k.memory.assign(memory_capacity(k.type), 0xFF);
    if (j.contains("memory")) {
        const json& m = j["memory"];
        const std::string mp = path + ".memory";
        // Checks the whole range before copying, so the vector is never written past its end. On a
        // type 1 card of 128 bytes, 3 bytes at 126 would end at 129 and are refused, while 2 bytes
        // there just fit.
        auto place = [&](std::size_t at, const Bytes& b, const std::string& where) {
            if (at + b.size() > k.memory.size()) {
                fail(where, "runs past the card's " + std::to_string(k.memory.size()) + " bytes");
            }
            std::copy(b.begin(), b.end(), k.memory.begin() + static_cast<std::ptrdiff_t>(at));
        };
        // The short form is an image from address 0. If it is shorter than the card, the remaining
        // bytes stay FF.
        if (m.is_string()) {
            place(0, hex(m, mp), mp);
        } else {
            only(m, mp, {"fill", "data"});
            // The fill must come before the data, as it overwrites the whole memory.
            if (m.contains("fill")) {
                const Bytes f = hex(m["fill"], mp + ".fill");
                if (f.size() != 1) fail(mp + ".fill", "must be one byte");
                std::fill(k.memory.begin(), k.memory.end(), f[0]);
            }
            if (m.contains("data")) {
                if (!m["data"].is_array()) fail(mp + ".data", "must be a list");
                // Entries are placed in list order, so where two overlap the later one wins.
                for (std::size_t i = 0; i < m["data"].size(); ++i) {
                    const json& d = m["data"][i];
                    const std::string dp = mp + ".data[" + std::to_string(i) + "]";
                    only(d, dp, {"at", "hex", "text"});
                    const auto at = static_cast<std::size_t>(integer(d, dp, "at", 0, 0, 65535));
                    // The two tests are equal when both keys are there or both are missing, so
                    // this demands exactly one of them.
                    if (d.contains("hex") == d.contains("text")) fail(dp, "needs either \"hex\" or \"text\"");
                    const Bytes b = d.contains("hex") ? hex(d["hex"], dp + ".hex")
                                                      : [&] {
                                                            // The string's bytes are taken as they are, in
                                                            // UTF-8, so a character outside ASCII takes up more
                                                            // than one byte of the card.
                                                            const std::string t = text(d["text"], dp + ".text");
                                                            return Bytes(t.begin(), t.end());
                                                        }();
                    place(at, b, dp);
                }
            }
        }
    }
    const std::size_t code_len = code_length(k.type);
    // Without a "code" key, a card type that has a code gets one of all FF bytes; for the other
    // types the vector stays empty.
    k.code.assign(code_len, 0xFF);
    if (j.contains("code")) {
        if (code_len == 0) fail(path + ".code", "card type " + std::to_string(k.type) + " has no security code");
        k.code = hex(j["code"], path + ".code");
        if (k.code.size() != code_len) {
            fail(path + ".code", "card type " + std::to_string(k.type) + " takes a " + std::to_string(code_len) +
                                     "-byte code");
        }
    }
    // Both counters start equal, so a scenario cannot begin with some of the attempts already
    // used.
    k.max_retries = k.retries = static_cast<int>(integer(j, path, "retries", 3, 0, 255));
}

std::uint16_t file_id(const json& v, const std::string& path) {
    const Bytes fid = hex(v, path);
    if (fid.size() != 2) fail(path, "must be two bytes");
    // High byte first: "DF 01" becomes 0xDF01.
    const auto id = static_cast<std::uint16_t>(fid[0] << 8 | fid[1]);
    // 3F00 is the master file itself, and 0 is how the structs say that a file has no fid.
    if (id == 0x3F00 || id == 0) fail(path, "3F00 and 0000 name no file of their own");
    return id;
}

int short_id(const json& v, const std::string& path) {
    // The type test must stay first: on a string, get would throw the JSON library's own exception
    // instead of a ScenarioError with a path. 0 is out of range because it means "none" in
    // ElementaryFile.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 30) {
        fail(path, "must be a short file identifier, 1 to 30");
    }
    return v.get<int>();
}

// An elementary file: a fid, an sfi or both, and its bytes or its records.
ElementaryFile read_ef(const json& e, const std::string& path) {
    only(e, path, {"fid", "sfi", "data", "records"});
    ElementaryFile ef;
    if (e.contains("fid")) ef.fid = file_id(e["fid"], path + ".fid");
    if (e.contains("sfi")) ef.sfi = short_id(e["sfi"], path + ".sfi");
    // file_id and short_id both refuse 0, so a 0 here can only mean that the key was left out.
    if (ef.fid == 0 && ef.sfi == 0) fail(path, "needs a \"fid\" or an \"sfi\"");
    if (e.contains("data") == e.contains("records")) fail(path, "needs either \"data\" or \"records\"");
    if (e.contains("data")) {
        ef.data = hex(e["data"], path + ".data");
    } else {
        const json& r = e["records"];
        if (!r.is_array() || r.empty() || r.size() > 254) fail(path + ".records", "must list 1 to 254 records");
        // This flag, not the emptiness of either vector, is what marks the file as one of records;
        // `data` stays empty.
        ef.record = true;
        for (std::size_t i = 0; i < r.size(); ++i) {
            ef.records.push_back(hex(r[i], path + ".records[" + std::to_string(i) + "]"));
            if (ef.records.back().size() > 254) fail(path + ".records[" + std::to_string(i) + "]", "longer than 254 bytes");
        }
    }
    return ef;
}

// Appends to `into` and leaves what is there, which lets read_cpu fill one list from two keys.
void read_efs(const json& list, const std::string& path, std::vector<ElementaryFile>& into) {
    if (!list.is_array()) fail(path, "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) into.push_back(read_ef(list[i], path + "[" + std::to_string(i) + "]"));
}

void read_cpu(const json& j, Scenario& s) {
    only(j, "cpu", {"selected", "slots"});
    s.slot = static_cast<int>(integer(j, "cpu", "selected", 1, 1, 6));
    if (!j.contains("slots")) return;
    const json& slots = j["slots"];
    // Limiting the keys to these six also guarantees that the std::stoi below gets a digit and
    // that the slot index lies in 0 to 5.
    only(slots, "cpu.slots", {"1", "2", "3", "4", "5", "6"});
    for (const auto& item : slots.items()) {
        const std::string path = "cpu.slots." + item.key();
        const json& c = item.value();
        only(c, path, {"present", "atr", "protocol", "delay_ms", "mf", "files"});
        CpuCard& card = s.slots[static_cast<std::size_t>(std::stoi(item.key()) - 1)];
        // Naming a slot puts a card into it unless "present" says otherwise, although a CpuCard on
        // its own defaults to absent.
        card.present = boolean(c, path, "present", true);
        if (c.contains("atr")) {
            card.atr = hex(c["atr"], path + ".atr");
            if (card.atr.size() > 33) fail(path + ".atr", "longer than 33 bytes");
        }
        if (c.contains("protocol")) {
            const std::string p = text(c["protocol"], path + ".protocol");
            if (p != "T=0" && p != "T=1") fail(path + ".protocol", "must be \"T=0\" or \"T=1\"");
            card.protocol = p == "T=0" ? 0 : 1;
        }
        card.delay_ms = integer(c, path, "delay_ms", 0, 0, kMaxMillis);
        if (c.contains("mf")) read_efs(c["mf"], path + ".mf", card.mf_files);
        // Moves on to the next slot; a return here would drop the slots still to be read.
        if (!c.contains("files")) continue;
        if (!c["files"].is_array()) fail(path + ".files", "must be a list");
        for (std::size_t i = 0; i < c["files"].size(); ++i) {
            const json& f = c["files"][i];
            const std::string fp = path + ".files[" + std::to_string(i) + "]";
            only(f, fp, {"fid", "name", "fci", "efs", "ef"});
            DedicatedFile df;
            // Unlike an elementary file, which may have only an sfi, a dedicated file must have a
            // fid.
            if (!f.contains("fid")) fail(fp, "needs a \"fid\"");
            df.fid = file_id(f["fid"], fp + ".fid");
            if (f.contains("name")) df.name = hex(f["name"], fp + ".name");
            if (f.contains("fci")) df.fci = hex(f["fci"], fp + ".fci");
            // The compact form maps short identifiers to contents: {"1": "AA BB"} makes a
            // transparent file with sfi 1, two bytes and no fid.
            if (f.contains("efs")) {
                if (!f["efs"].is_object()) fail(fp + ".efs", "must map short file identifiers to hex data");
                for (const auto& ef : f["efs"].items()) {
                    const std::string ep = fp + ".efs." + ef.key();
                    int sfi = 0;
                    try {
                        // std::stoi throws when the key does not begin with a number or the number
                        // does not fit an int; both become a ScenarioError that names the key.
                        sfi = std::stoi(ef.key());
                    } catch (const std::exception&) {
                        fail(ep, "the key must be a short file identifier, 1 to 30");
                    }
                    if (sfi < 1 || sfi > 30) fail(ep, "the key must be a short file identifier, 1 to 30");
                    df.files.push_back(ElementaryFile{sfi, hex(ef.value(), ep)});
                }
            }
            // Goes into the same list as "efs", after its entries, so a directory may use both
            // forms.
            if (f.contains("ef")) read_efs(f["ef"], fp + ".ef", df.files);
            card.dfs.push_back(std::move(df));
        }
    }
}

void read_stripe(const json& j, StripeCard& st) {
    only(j, "stripe", {"swipe", "swipe_delay_ms", "tracks", "write_ok"});
    st.auto_swipe = boolean(j, "stripe", "swipe", st.auto_swipe);
    st.swipe_delay_ms = integer(j, "stripe", "swipe_delay_ms", st.swipe_delay_ms, 0, kMaxMillis);
    st.write_ok = boolean(j, "stripe", "write_ok", st.write_ok);
    if (!j.contains("tracks")) return;
    only(j["tracks"], "stripe.tracks", {"1", "2", "3"});
    for (const auto& item : j["tracks"].items()) {
        const std::string path = "stripe.tracks." + item.key();
        // A null track is left without a value, which is how StripeCard marks an empty one.
        if (item.value().is_null()) continue;
        const std::string t = text(item.value(), path);
        // The read answer could not carry these: 00 ends the host's text,
        // '?' ends the track text, 7F marks an empty track.
        if (t.find_first_of(std::string("\0?\x7F", 3)) != std::string::npos) {
            // The search set above is given its length of 3 explicitly, since it starts with 00
            // and would otherwise be taken as an empty string.
            fail(path, "must not hold 00, '?' or 7F");
        }
        if (t.size() > 120) fail(path, "longer than 120 characters");
        // An empty string leaves the track empty, just as null does. The key is "1", "2" or "3" by
        // the check above, so the index is 0 to 2.
        if (!t.empty()) st.tracks[static_cast<std::size_t>(item.key()[0] - '1')] = t;
    }
}

void read_pin(const json& j, std::vector<PinKey>& keys) {
    only(j, "pin", {"keys", "first_delay_ms", "key_delay_ms", "delays_ms"});
    const std::string k = j.contains("keys") ? text(j["keys"], "pin.keys") : std::string();
    if (k.size() > 200) fail("pin.keys", "more than 200 keys");
    const Millis first = integer(j, "pin", "first_delay_ms", 300, 0, kMaxMillis);
    const Millis each = integer(j, "pin", "key_delay_ms", 150, 0, kMaxMillis);
    keys.clear();
    for (std::size_t i = 0; i < k.size(); ++i) {
        // Each delay counts from the key before. With the defaults, "123" gets 300, 150 and 150
        // ms, so the keys fall 300, 450 and 600 ms after the start byte.
        keys.push_back(PinKey{static_cast<std::uint8_t>(k[i]), i == 0 ? first : each});
    }
    if (j.contains("delays_ms")) {
        const json& d = j["delays_ms"];
        // One delay per key is required, because the loop below indexes `keys` by position in this
        // list. These values replace both general delays.
        if (!d.is_array() || d.size() != k.size()) fail("pin.delays_ms", "must list one delay for each key");
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (!d[i].is_number_integer() || d[i].get<std::int64_t>() < 0 || d[i].get<std::int64_t>() > kMaxMillis) {
                fail("pin.delays_ms[" + std::to_string(i) + "]", "must be 0 to " + std::to_string(kMaxMillis));
            }
            keys[i].delay_ms = d[i].get<Millis>();
        }
    }
}

// Every field is read and range-checked whatever the kind, so a key that the chosen kind does not
// use is accepted as long as its value is valid.
Fault read_fault(const json& j, const std::string& path) {
    only(j, path, {"on", "except", "nth", "times", "kind", "bytes", "hex", "fill", "ms", "at", "when", "slot"});
    Fault f;
    if (!j.contains("on")) fail(path, "needs \"on\": a command name, a list of them, or \"any\"");
    f.on = commands(j["on"], path + ".on");
    if (j.contains("except")) {
        const auto except = commands(j["except"], path + ".except");
        // Exceptions are taken away after the whole "on" set is built: "any" except "handshake"
        // leaves all the other commands.
        for (std::size_t i = 0; i < kCmdCount; ++i) f.on[i] = f.on[i] && !except[i];
    }
    f.nth = static_cast<int>(integer(j, path, "nth", 1, 1, 1000000));
    f.times = static_cast<int>(integer(j, path, "times", 1, -1, 1000000));
    // The range above has to run from -1 to admit "every time", which lets 0 through, so 0 is
    // refused separately.
    if (f.times == 0) fail(path + ".times", "must be -1 (every time) or at least 1");
    // A missing kind becomes an empty string, which matches no table entry and so fails below: the
    // key is required.
    const std::string kind = j.contains("kind") ? text(j["kind"], path + ".kind") : "";
    static const std::pair<const char*, FaultKind> kKinds[] = {
        {"silence", FaultKind::Silence}, {"garbage", FaultKind::Garbage}, {"short", FaultKind::Short},
        {"flood", FaultKind::Flood},     {"pause", FaultKind::Pause},     {"pull_card", FaultKind::PullCard},
        {"pull_cpu", FaultKind::PullCpu}, {"push_cpu", FaultKind::PushCpu}};
    const auto found = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return kind == k.first; });
    if (found == std::end(kKinds)) fail(path + ".kind", "must be silence, garbage, short, flood, pause, pull_card, pull_cpu or push_cpu");
    f.kind = found->second;
    // Only a flood has a length of its own by default. For garbage, 0 means as long as the real
    // answer; for short, 0 leaves nothing of it.
    f.bytes = static_cast<std::size_t>(integer(j, path, "bytes", f.kind == FaultKind::Flood ? 10240 : 0, 0,
                                               static_cast<std::int64_t>(kMaxFaultBytes)));
    if (j.contains("hex")) f.fixed = hex(j["hex"], path + ".hex");
    if (j.contains("fill")) {
        const Bytes b = hex(j["fill"], path + ".fill");
        if (b.size() != 1) fail(path + ".fill", "must be one byte");
        f.fill = b[0];
    }
    f.ms = integer(j, path, "ms", 0, 0, kMaxMillis);
    f.at = static_cast<std::size_t>(integer(j, path, "at", 0, 0, static_cast<std::int64_t>(kMaxFaultBytes)));
    if (j.contains("when")) {
        const std::string when = text(j["when"], path + ".when");
        if (when != "before" && when != "after") fail(path + ".when", "must be \"before\" or \"after\"");
        // Without "when", `before` keeps its default of false, so the fault acts after the
        // command.
        f.before = when == "before";
    }
    f.slot = static_cast<int>(integer(j, path, "slot", 1, 1, 6));
    return f;
}

}  // namespace

bool parse_hex(const std::string& text, Bytes& out, std::string* why) {
    // Stays 0 unless the parser reports an offending character, which is how the two failure
    // messages are told apart.
    char bad = 0;
    if (m7::hex::parse(text, out, " :", &bad)) return true;
    if (why) *why = bad ? "not hexadecimal: '" + std::string(1, bad) + "'" : "odd number of hex digits";
    return false;
}

std::string hex_text(const Bytes& bytes) { return m7::hex::text(bytes); }

const char* cmd_name(Cmd cmd) {
    const auto i = static_cast<std::size_t>(cmd);
    // The bound check covers Cmd::Count and any value cast from beyond it, for which the table has
    // no entry.
    return i < kCmdCount ? kCmdNames[i] : "?";
}

// The match is exact, including case. "any" is not in the table; commands() handles it before
// calling here.
std::optional<Cmd> cmd_from_name(const std::string& name) {
    for (std::size_t i = 0; i < kCmdCount; ++i) {
        if (name == kCmdNames[i]) return static_cast<Cmd>(i);
    }
    return std::nullopt;
}

std::size_t memory_capacity(int type) {
    // At least what the host may address on each type: reads, writes and
    // erases alike.
    static constexpr std::size_t kBytes[] = {128, 256, 512, 1024, 2048, 8192, 256, 2048, 256, 1024, 256};
    // Types count from 1 and the table from 0, so type 6 reads kBytes[5], 8192 bytes. The range
    // test guards the index.
    return type >= 1 && type <= 11 ? kBytes[type - 1] : 0;
}

std::size_t code_length(int type) {
    switch (type) {
        case 7:
        case 8:
        case 10: return 2;
        case 9:
        case 11: return 3;
        default: return 0;
    }
}

Scenario parse_scenario(const std::string& json_text) {
    json j;
    try {
        j = json::parse(json_text);
    } catch (const json::parse_error& e) {
        // Rethrown as ScenarioError so that callers have one exception type to catch for both bad
        // syntax and bad content.
        throw ScenarioError(std::string("not valid JSON: ") + e.what());
    }
    only(j, "scenario", {"description", "seed", "frame_timeout_ms", "delays", "contact", "cpu", "stripe", "pin", "faults"});
    Scenario s;
    if (j.contains("description")) s.description = text(j["description"], "description");
    s.seed = static_cast<std::uint32_t>(integer(j, "", "seed", 1, 0, 0xFFFFFFFF));
    s.frame_timeout_ms = integer(j, "", "frame_timeout_ms", s.frame_timeout_ms, 1, 60000);
    // Needed when the text has no "contact" key: read_contact is then not called, and the default
    // type 1 card would have no memory at all. Here it gets 128 bytes of FF.
    s.contact.memory.assign(memory_capacity(s.contact.type), 0xFF);
    if (j.contains("delays")) {
        const json& d = j["delays"];
        if (!d.is_object()) fail("delays", "must be an object");
        const Millis fallback = integer(d, "delays", "default", 0, 0, kMaxMillis);
        // Fills every entry before the loop sets single ones, so the position of "default" in the
        // text does not matter: {"read": 20, "default": 5} gives read 20 ms and the others 5 ms.
        s.delay_ms.fill(fallback);
        for (const auto& item : d.items()) {
            if (item.key() == "default") continue;
            const auto c = cmd_from_name(item.key());
            // The keys are command names, so this lookup takes the place of only(). "any" is
            // refused here; "default" does that job.
            if (!c) fail("delays." + item.key(), "unknown command");
            s.delay_ms[static_cast<std::size_t>(*c)] = integer(d, "delays", item.key().c_str(), 0, 0, kMaxMillis);
        }
    }
    if (j.contains("contact")) read_contact(j["contact"], s.contact);
    if (j.contains("cpu")) read_cpu(j["cpu"], s);
    if (j.contains("stripe")) read_stripe(j["stripe"], s.stripe);
    if (j.contains("pin")) read_pin(j["pin"], s.pin_keys);
    if (j.contains("faults")) {
        if (!j["faults"].is_array()) fail("faults", "must be a list");
        for (std::size_t i = 0; i < j["faults"].size(); ++i) {
            // The list keeps the order of the text, and the index in the path, as in
            // "faults[2].kind", counts from 0.
            s.faults.push_back(read_fault(j["faults"][i], "faults[" + std::to_string(i) + "]"));
        }
    }
    return s;
}

}  // namespace m7::sim
