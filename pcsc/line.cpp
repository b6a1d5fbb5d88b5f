/*
 * Turns a written device name into a device and its line settings, and drives the terminal on that
 * line through libmoltera7. TerminalLine owns one library object, t_, which is null while the line
 * is closed. reset(), transmit() and select() pass their results through after(), which keeps the
 * error text for why().
 */
#include "line.h"

#include "moltera7.h"

namespace m7pcsc {

std::optional<DeviceName> parse_device_name(const std::string& written) {
    // pcscd's reader.conf takes a comma only inside quotes, and hands the
    // quotes over with the name.
    std::string text = written;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    DeviceName name{text, kDefaultSettings};
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string tail = text.substr(colon + 1);
        if (tail.empty() || (tail[0] >= '0' && tail[0] <= '9' && tail.find(',') != std::string::npos)) {
            name.device = text.substr(0, colon);
            if (!tail.empty()) name.settings = tail;
        }
    }
    if (name.device.empty()) return std::nullopt;
    return name;
}

namespace {

class TerminalLine final : public Line {
public:
    explicit TerminalLine(DeviceName name) : name_(std::move(name)) {}
    ~TerminalLine() override { close(); }
    TerminalLine(const TerminalLine&) = delete;
    TerminalLine& operator=(const TerminalLine&) = delete;

    std::int32_t open() override {
        // The opening below writes over t_, so an object from an earlier one has to be let go
        // first.
        close();
        const std::int32_t r = moltera7_open(name_.device.c_str(), name_.settings.c_str(), &t_);
        // The opening's reason is the thread's, and this thread's next
        // opening may be another reader's.
        char text[256] = {};
        moltera7_last_error(text, sizeof text);
        why_ = text;
        return r;
    }
    bool is_open() const override { return t_ != nullptr; }
    void close() override {
        moltera7_close(t_);
        t_ = nullptr;
    }
    std::int32_t reset(int slot, std::uint8_t* atr, std::int32_t capacity, std::int32_t* length) override {
        return after(moltera7_cpu_reset(t_, slot, atr, capacity, length));
    }
    std::int32_t transmit(int slot, const std::uint8_t* apdu, std::int32_t length, std::uint8_t* response,
                          std::int32_t capacity, std::int32_t* response_length) override {
        return after(moltera7_cpu_transmit(t_, slot, apdu, length, response, capacity, response_length));
    }
    std::int32_t select(int slot) override { return after(moltera7_sele_cpu_card(t_, slot)); }
    std::string why() override { return why_; }

private:
    // The library call is this function's argument, so it has ended by the time its error text is
    // read here.
    std::int32_t after(std::int32_t result) {
        char text[256] = {};
        moltera7_terminal_error(t_, text, sizeof text);
        why_ = text;
        return result;
    }

    DeviceName name_;
    moltera7_terminal* t_ = nullptr;
    std::string why_;
};

}  // namespace

std::unique_ptr<Line> terminal_line(const DeviceName& name) { return std::make_unique<TerminalLine>(name); }

}  // namespace m7pcsc
