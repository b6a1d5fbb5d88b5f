// libifdmoltera7: the terminal's six CPU-card slots as one pcscd reader of
// six slots (IFD handler API v3). pcscd names the readers "FRIENDLYNAME 00 00"
// to "FRIENDLYNAME 00 05"; Lun = reader << 16 | slot, slot 0 to 5 being the
// terminal's slots 1 to 6. DEVICENAME is DEVICE:SETTINGS (line.h).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "line.h"
#include "terminal_reader.h"

extern "C" {
#include <debuglog.h>
#include <reader.h>
}

using m7pcsc::Reader;

namespace {

// pcscd opens each reader of reader.conf with a number of its own, and one
// channel for each of its slots.
constexpr DWORD kReaders = 16;

std::mutex g_readers_lock;
std::map<DWORD, std::shared_ptr<Reader>> g_readers;

DWORD reader_of(DWORD lun) { return lun >> 16; }
int slot_of(DWORD lun) { return static_cast<int>(lun & 0xFFFF); }

// The reader of `lun`, kept alive for the call even when its last channel
// closes meanwhile; null for a Lun that names no open slot.
std::shared_ptr<Reader> find(DWORD lun) {
    if (slot_of(lun) >= m7pcsc::kSlots) return nullptr;
    const std::lock_guard<std::mutex> lock(g_readers_lock);
    const auto it = g_readers.find(reader_of(lun));
    return it == g_readers.end() ? nullptr : it->second;
}

RESPONSECODE poll_slot(DWORD lun, int timeout_ms) {
    const auto reader = find(lun);
    return reader ? reader->poll(slot_of(lun), timeout_ms) : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE wake_slot(DWORD lun) {
    if (const auto reader = find(lun)) reader->wake(slot_of(lun));
    return IFD_SUCCESS;
}

// One byte, a DWORD or a pointer into pcscd's buffer of `*length` bytes.
template <class T>
RESPONSECODE give(PDWORD length, PUCHAR value, T what) {
    if (*length < sizeof what) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, &what, sizeof what);
    *length = sizeof what;
    return IFD_SUCCESS;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    const int slot = slot_of(Lun);
    if (slot >= m7pcsc::kSlots || reader_of(Lun) >= kReaders || !DeviceName) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(g_readers_lock);
    auto& reader = g_readers[reader_of(Lun)];
    if (!reader) {
        const auto name = m7pcsc::parse_device_name(DeviceName);
        if (!name) {
            m7pcsc::note(PCSC_LOG_CRITICAL, "DEVICENAME '%s': no device; write DEVICE:SETTINGS, e.g. "
                                            "/dev/serial/by-id/...:9600,n,8,1", DeviceName);
            g_readers.erase(reader_of(Lun));
            return IFD_COMMUNICATION_ERROR;
        }
        const std::string label = name->device + " at " + name->settings;
        reader = std::make_shared<Reader>(m7pcsc::terminal_line(*name), label, m7pcsc::steady_ms);
        m7pcsc::note(PCSC_LOG_INFO, "%s: reader %lu", label.c_str(), static_cast<unsigned long>(reader_of(Lun)));
    }
    reader->open_channel(slot);
    return IFD_SUCCESS;
}

// The old form names a port by number, not a line: a DEVICENAME is needed.
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    m7pcsc::note(PCSC_LOG_CRITICAL, "CHANNELID %lu: the driver needs DEVICENAME DEVICE:SETTINGS",
                 static_cast<unsigned long>(Channel));
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<Reader> last;
    {
        const std::lock_guard<std::mutex> lock(g_readers_lock);
        const auto it = g_readers.find(reader_of(Lun));
        if (it == g_readers.end() || slot_of(Lun) >= m7pcsc::kSlots) return IFD_SUCCESS;
        if (it->second->close_channel(slot_of(Lun))) {
            last = it->second;
            g_readers.erase(it);
        }
    }
    // Outside the table's lock: a check on the line may still be ending.
    if (last) last->shut();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length,
                                                                        PUCHAR Value) {
    if (!Length || !Value) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING: {
            const auto reader = find(Lun);
            return reader ? reader->atr(slot_of(Lun), Value, Length) : IFD_COMMUNICATION_ERROR;
        }
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return give(Length, Value, static_cast<UCHAR>(kReaders));
        case TAG_IFD_SLOTS_NUMBER:
            return give(Length, Value, static_cast<UCHAR>(m7pcsc::kSlots));
        // Readers share nothing, and the slots of one share the line under
        // the reader's own lock: no call waits for another's answer but on
        // the line.
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE:
            return give(Length, Value, static_cast<UCHAR>(1));
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
            return give(Length, Value, &poll_slot);
        // The polling function holds the reader's lock: it is woken, never
        // cancelled.
        case TAG_IFD_POLLING_THREAD_KILLABLE:
            return give(Length, Value, static_cast<UCHAR>(0));
        case TAG_IFD_STOP_POLLING_THREAD:
            return give(Length, Value, &wake_slot);
        case SCARD_ATTR_MAXINPUT:
            return give(Length, Value, static_cast<DWORD>(m7pcsc::kApduMax));
        default:
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length,
                                                                        PUCHAR Value) {
    (void)Lun, (void)Tag, (void)Length, (void)Value;
    return IFD_ERROR_TAG;
}

// The terminal speaks to the card itself: the protocol pcscd chose from
// the ATR needs nothing from the driver.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags,
                                                                              UCHAR PTS1, UCHAR PTS2, UCHAR PTS3) {
    (void)Lun, (void)Flags, (void)PTS1, (void)PTS2, (void)PTS3;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr,
                                                                 PDWORD AtrLength) {
    if (!Atr || !AtrLength) return IFD_COMMUNICATION_ERROR;
    const auto reader = find(Lun);
    if (!reader) {
        *AtrLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    return reader->power(slot_of(Lun), Action, Atr, AtrLength);
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci,
                                                                      PUCHAR TxBuffer, DWORD TxLength,
                                                                      PUCHAR RxBuffer, PDWORD RxLength,
                                                                      PSCARD_IO_HEADER RecvPci) {
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    const auto reader = find(Lun);
    if (!reader || !TxBuffer || !RxBuffer) {
        *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    if (RecvPci) RecvPci->Protocol = SendPci.Protocol;
    return reader->transmit(slot_of(Lun), TxBuffer, TxLength, RxBuffer, RxLength);
}

// The terminal's own functions (stripe reader, PIN pad) are not offered
// through pcscd.
RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer,
                                                                DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                                                                LPDWORD pdwBytesReturned) {
    (void)Lun, (void)dwControlCode, (void)TxBuffer, (void)TxLength, (void)RxBuffer, (void)RxLength;
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    const auto reader = find(Lun);
    return reader ? reader->presence(slot_of(Lun)) : IFD_COMMUNICATION_ERROR;
}

}  // extern "C"
