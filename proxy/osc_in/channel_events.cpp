#include "channel_events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "midi_validation.h"
#include "scheduler.h"
#include "totals.h"
#include "trace.h"

namespace {

constexpr double kSevenBitScale = 127.0;
constexpr double kBendScale = 8191.0;
constexpr int32_t kBendCentre = 8192;
constexpr int32_t kBendMax = 16383;

constexpr uint32_t kind_of(uint32_t status) { return status & 0xF0u; }

// Program change and channel pressure carry one data byte, the other kinds two.
constexpr bool has_one_data_byte(uint32_t kind) { return kind == 0xC0u || kind == 0xD0u; }

constexpr int32_t clamp7(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 127)); }

// The bend value is offset in 64 bits: an int argument may be anywhere in the 32-bit range.
int32_t bend_value(const osc_method_args_t* args) {
    const int64_t raw = argument_value(args, 0, kBendScale, kBendCentre);
    return static_cast<int32_t>(std::clamp<int64_t>(raw + kBendCentre, 0, kBendMax));
}

void play_two_bytes(osc_timetag_t when, uint32_t status, uint32_t data1) {
    play_short_message_at(when, status | data1 << 8, 2);
}

void play_three_bytes(osc_timetag_t when, uint32_t status, uint32_t data1, uint32_t data2) {
    play_short_message_at(when, status | data1 << 8 | data2 << 16, 3);
}

void play_bend(osc_timetag_t when, uint32_t status, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    play_three_bytes(when, status, bits & 0x7Fu, (bits >> 7) & 0x7Fu);
}

// The number of an /mcmpp address is a data byte: one outside 0..127 would be written as a status
// byte (note 200 as C8, a program change). Values in arguments are clamped instead.
bool refuse_number(uint32_t kind, int64_t number) {
    if (is_seven_bit(number)) return false;
    trace_line("[MIDI_OUT] %s number %lld is outside 0..127, not played.\n", kind == 0xB0u ? "Controller" : "Note",
               static_cast<long long>(number));
    count(totals.messages_dropped);
    return true;
}

// The decimal number at the start of text, read the way atoi does but without its undefined
// behaviour on overflow.
int64_t leading_number(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// The next "/" searched from one character past `position`; null when there is none.
const char* next_slash(const char* position) {
    if (position == nullptr || *position == '\0') return nullptr;
    return std::strchr(position + 1, '/');
}

}  // namespace

int32_t argument_value(const osc_method_args_t* args, int index, double scale, int32_t fallback) {
    switch (args->arg_type[index]) {
        case 'i':
            return KAVREL_OSC_GetInt(args->arg_ptr[index]);
        case 'f': {
            const double scaled = static_cast<double>(KAVREL_OSC_GetFloat(args->arg_ptr[index])) * scale;
            // Written so that NaN fails the test too.
            if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return INT32_MIN;
            return static_cast<int32_t>(scaled);
        }
        default:
            return fallback;
    }
}

int32_t OSC_SERVER_Method_Event(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    if (args->num_args == 0) return -1;
    const uint32_t status = method_arg & 0xFFu;
    const uint32_t first = clamp7(argument_value(args, 0, kSevenBitScale, 60));
    const uint32_t second = args->num_args > 1 ? clamp7(argument_value(args, 1, kSevenBitScale, 127)) : 127;
    if (has_one_data_byte(kind_of(status))) {
        play_two_bytes(args->timetag, status, first);
    } else {
        play_three_bytes(args->timetag, status, first, second);
    }
    return 0;
}

int32_t OSC_SERVER_Method_EventPB(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    if (args->num_args == 0) return -1;
    play_bend(args->timetag, method_arg & 0xFFu, bend_value(args));
    return 0;
}

int32_t OSC_SERVER_Method_MCMPP(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    trace_line("Original Path: %s\n", args->original_path);
    if (args->num_args == 0) return -1;

    // /mcmpp/<kind>/<rest>: the rest starts after the third "/" of the address.
    const char* third_slash = next_slash(next_slash(args->original_path));
    if (third_slash == nullptr) return -2;
    const char* rest = third_slash + 1;
    trace_line(">>>%s\n", rest);

    const uint32_t kind = method_arg;
    int64_t number = 0;
    if (kind <= 0xBFu) {
        number = leading_number(rest);
        const char* slash = next_slash(rest);
        if (slash == nullptr) return -2;
        rest = slash + 1;
    }
    const int64_t channel = leading_number(rest) - 1;
    if (channel < 0 || channel > 15) return -3;
    if (kind <= 0xBFu && refuse_number(kind, number)) return -4;

    const uint32_t status = (kind & 0xF0u) | static_cast<uint32_t>(channel);
    if (kind == 0xE0u) {
        play_bend(args->timetag, status, bend_value(args));
        return 0;
    }
    const uint32_t value = clamp7(argument_value(args, 0, kSevenBitScale, 127));
    if (has_one_data_byte(kind_of(kind))) {
        play_two_bytes(args->timetag, status, value);
    } else {
        play_three_bytes(args->timetag, status, static_cast<uint32_t>(number), value);
    }
    return 0;
}
