// The terminal behind one PC/SC reader, as the driver uses it: the calls of
// libmoltera7's terminal objects that a reader needs, behind an interface so
// that the reader's rules can be tested on a scripted terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace m7pcsc {

// Each call answers with the library's result (1, 0, -1, -2, -3, -4, -6,
// -8), as moltera7.h documents it for the call of the same name.
class Line {
public:
    virtual ~Line() = default;
    // moltera7_open; the object is kept while the result is 1.
    virtual std::int32_t open() = 0;
    virtual bool is_open() const = 0;
    // moltera7_close: the line is let go. Nothing when not open.
    virtual void close() = 0;
    virtual std::int32_t reset(int slot, std::uint8_t* atr, std::int32_t capacity, std::int32_t* length) = 0;
    virtual std::int32_t transmit(int slot, const std::uint8_t* apdu, std::int32_t length, std::uint8_t* response,
                                  std::int32_t capacity, std::int32_t* response_length) = 0;
    // moltera7_sele_cpu_card: the handshake and a slot selection, which
    // ends no card's session. Tells whether the terminal answers.
    virtual std::int32_t select(int slot) = 0;
    // Why the last call failed, in the operating system's words; empty
    // when it did not fail there.
    virtual std::string why() = 0;
};

// DEVICENAME as a site writes it: DEVICE:SETTINGS, e.g.
// /dev/serial/by-id/usb-...-port0:9600,n,8,1 or rfc2217://host:2001:9600,n,8,1.
struct DeviceName {
    std::string device;
    std::string settings;
};
constexpr const char* kDefaultSettings = "9600,n,8,1";
// One pair of double quotes around the whole is dropped. Split at the last ':' when what follows reads as line settings (a digit
// first, a comma in it); otherwise the whole text is the device, at
// kDefaultSettings. No value for an empty device.
std::optional<DeviceName> parse_device_name(const std::string& written);

// The terminal on `name`'s line, through libmoltera7; opened by open().
std::unique_ptr<Line> terminal_line(const DeviceName& name);

}  // namespace m7pcsc
