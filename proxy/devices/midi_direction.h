// A device's direction, and the words the proxy's lines use for it.
#pragma once

enum class midi_direction { input, output };

constexpr bool is_input(midi_direction direction) { return direction == midi_direction::input; }

// "IN" or "OUT", as the device lines and the trace say it.
constexpr const char* direction_tag(midi_direction direction) { return is_input(direction) ? "IN" : "OUT"; }

// "input" or "output", as the messages of start-up say it.
constexpr const char* direction_word(midi_direction direction) { return is_input(direction) ? "input" : "output"; }
