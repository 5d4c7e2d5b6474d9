// What the map's tests on every layer share: a rule set parsed from text, and the OSC messages a
// MIDI message gave, kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map_rules.h"

namespace map_test {

inline std::unique_ptr<map_set_t> parsed(const std::string& text) {
    map_error_t error{};
    auto set = parse_map("test.map", text, &error);
    EXPECT_NE(set, nullptr) << error.line << ": " << error.what;
    return set;
}

struct sent_t {
    std::string address;
    std::string types;
    std::vector<double> values;
    bool operator==(const sent_t&) const = default;
};

// A map_send_t: appends the message to the std::vector<sent_t> at `context`.
inline void keep_sent(void* context, const map_osc_message_t& message) {
    auto& sent = *static_cast<std::vector<sent_t>*>(context);
    sent.push_back({message.address, std::string(message.types, message.num_arguments),
                    std::vector<double>(message.values, message.values + message.num_arguments)});
}

}  // namespace map_test
