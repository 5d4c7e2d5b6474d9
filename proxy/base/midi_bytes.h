// MIDI bytes both directions share: the SysEx markers, and a SysEx being gathered.
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint8_t kSysexStartByte = 0xF0;
inline constexpr uint8_t kSysexEndByte = 0xF7;

// Byte `index` (0: the status) of a message in PortMidi's form, status in the low byte.
constexpr uint8_t message_byte(uint32_t message, int index) { return static_cast<uint8_t>(message >> (8 * index)); }

// The largest SysEx gathered, each way.
inline constexpr uint32_t kSysexBufferSize = 1048576;

struct sysex_buffer_t {
    uint8_t bytes[kSysexBufferSize];
    uint32_t length;
};

// Appends `data` up to and including an end byte; true when it held one. Bytes that find the
// buffer full are not stored, and an end byte among them is not seen.
constexpr bool gather_sysex(sysex_buffer_t& sysex, std::span<const uint8_t> data) {
    for (const uint8_t byte : data) {
        if (sysex.length >= kSysexBufferSize) return false;
        sysex.bytes[sysex.length++] = byte;
        if (byte == kSysexEndByte) return true;
    }
    return false;
}
