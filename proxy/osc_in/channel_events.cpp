#include "channel_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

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

constexpr int64_t kNoNumber = -1;

// An element of an /mcmpp address read as a number: the whole element, decimal digits only
// ("060" is 60), or kNoNumber. A sign, a blank, a letter or an empty element would otherwise be
// read as some number (atoi makes "x" 0 and "5x" 5) and play a note nobody asked for. A number
// too long for 32 bits stays at INT32_MAX, which is outside every range it is checked against.
constexpr int64_t element_number(std::string_view element) {
    if (element.empty()) return kNoNumber;
    int64_t value = 0;
    for (const char c : element) {
        if (c < '0' || c > '9') return kNoNumber;
        value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
    }
    return value;
}
static_assert(element_number("060") == 60 && element_number("5x") == kNoNumber && element_number("") == kNoNumber);

// The element at `text`: up to the next "/" or the end.
std::string_view element_at(const char* text) {
    const std::string_view rest{text};
    return rest.substr(0, rest.find('/'));
}

// An element that is no number is refused, traced and counted like a number outside 0..127.
bool refuse_element(const char* label, std::string_view element) {
    if (element_number(element) != kNoNumber) return false;
    trace_received(label, element, "' is no decimal number, not played.\n");
    count(totals.messages_dropped);
    return true;
}

const char* number_label(uint32_t kind) {
    return kind == 0xB0u ? "[MIDI_OUT] Controller number '" : "[MIDI_OUT] Note number '";
}

// A float that is NaN has no side to be clamped to: the message is not played. Only the first
// `used` arguments are looked at, those the message is made of.
bool refuse_nan(const osc_method_args_t* args, int used) {
    for (int i = 0; i < used && i < args->num_args; ++i) {
        if (args->arg_type[i] == 'f' && std::isnan(KAVREL_OSC_GetFloat(args->arg_ptr[i]))) {
            trace_line("[MIDI_OUT] Argument %d is NaN, not played.\n", i);
            count(totals.messages_dropped);
            return true;
        }
    }
    return false;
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
            // The handlers refuse a NaN before they ask (refuse_nan).
            if (std::isnan(scaled)) return INT32_MIN;
            // Beyond the range is toward its own end: a velocity of 1e20 is the loudest, not silence.
            return static_cast<int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
        }
        default:
            return fallback;
    }
}

int32_t OSC_SERVER_Method_Event(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    if (args->num_args == 0) return -1;
    const uint32_t status = method_arg & 0xFFu;
    if (refuse_nan(args, has_one_data_byte(kind_of(status)) ? 1 : 2)) return -6;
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
    if (refuse_nan(args, 1)) return -6;
    play_bend(args->timetag, method_arg & 0xFFu, bend_value(args));
    return 0;
}

int32_t OSC_SERVER_Method_MCMPP(osc_method_args_t* args, uint32_t method_arg) {
    trace_message(args, method_arg);
    trace_received("Original Path: ", args->original_path, "\n");
    if (args->num_args == 0) return -1;

    // /mcmpp/<kind>/<rest>: the rest starts after the third "/" of the address.
    const char* third_slash = next_slash(next_slash(args->original_path));
    if (third_slash == nullptr) return -2;
    const char* rest = third_slash + 1;
    trace_received(">>>", rest, "\n");

    const uint32_t kind = method_arg;
    const bool numbered = kind <= 0xBFu;
    std::string_view number_element;
    if (numbered) {
        number_element = element_at(rest);
        if (rest[number_element.size()] != '/') return -2;
        rest += number_element.size() + 1;
    }
    const std::string_view channel_element = element_at(rest);
    if (numbered && refuse_element(number_label(kind), number_element)) return -5;
    if (refuse_element("[MIDI_OUT] Channel '", channel_element)) return -5;
    const int64_t number = numbered ? element_number(number_element) : 0;
    const int64_t channel = element_number(channel_element) - 1;
    if (channel < 0 || channel > 15) return -3;
    if (numbered && refuse_number(kind, number)) return -4;
    if (refuse_nan(args, 1)) return -6;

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
