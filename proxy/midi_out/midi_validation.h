// What may be played on the MIDI output. A malformed message must never reach the wire as a
// different, valid one: a data byte with its top bit set is a status byte to every receiver (FF
// resets the whole bus), and an F0 outside a SysEx swallows what follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "midi_bytes.h"

inline constexpr int kNoShortMessage = -1;

// The data bytes a status byte takes, or kNoShortMessage for a byte that starts no short message:
// a data byte, F0 and F7 (SysEx goes in blobs), F4 and F5, which MIDI leaves undefined (no
// length, so no way to tell their data from what follows), and their real-time twins F9 and FD,
// undefined as well: what a device makes of them is anyone's guess.
constexpr int data_byte_count(uint8_t status) {
    if (status < 0x80) return kNoShortMessage;
    if (status < 0xF0) {
        const uint8_t kind = status & 0xF0;
        return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
    }
    switch (status) {
        case 0xF1:  // time code quarter frame
        case 0xF3:  // song select
            return 1;
        case 0xF2:  // song position
            return 2;
        case 0xF0:
        case 0xF4:
        case 0xF5:
        case 0xF7:
        case 0xF9:
        case 0xFD:
            return kNoShortMessage;
        default:  // tune request F6 and the defined real-time bytes F8, FA..FC, FE, FF
            return 0;
    }
}

constexpr bool is_data_byte(uint8_t byte) { return byte < 0x80; }

// True when the three bytes start with a short message's status and each data byte it takes is
// one. Bytes the status does not take are not looked at: they are never written.
constexpr bool is_short_message(uint8_t status, uint8_t data1, uint8_t data2) {
    const int count = data_byte_count(status);
    if (count == kNoShortMessage) return false;
    return (count < 1 || is_data_byte(data1)) && (count < 2 || is_data_byte(data2));
}

// A note or controller number as a data byte can carry it.
constexpr bool is_seven_bit(int64_t number) { return number >= 0 && number <= 127; }

// Where a blob of SysEx data first holds a byte that has no place in a SysEx: a status byte
// before the end byte F7, other than the F0 a blob may start with. The blob's size when there is
// none. Bytes after the end byte are not looked at (they are never written).
//
// Real-time bytes (F8..FF) count as such a byte too. MIDI lets them interleave with a SysEx on a
// wire, but the SysEx is written as one stream in which PortMidi passes them on where they stand
// (its ALSA side makes them messages of their own, other systems' drivers differ), and a byte
// like FF inside data is far more likely a data byte gone wrong than a wanted System Reset.
// Real-time messages have their own way in: a MIDI argument.
constexpr std::size_t sysex_fault(std::span<const uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        const uint8_t byte = data[i];
        if (byte == kSysexEndByte) break;
        if (!is_data_byte(byte) && !(i == 0 && byte == kSysexStartByte)) return i;
    }
    return data.size();
}

// True when the blob holds an end byte at or after `from`.
constexpr bool holds_sysex_end(std::span<const uint8_t> data, std::size_t from = 0) {
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] == kSysexEndByte) return true;
    }
    return false;
}
