// The end-to-end driver's command line (e2e_driver.cpp reads it).
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

struct options_t {
    std::string proxy;
    std::string preload;  // the device stand-in preloaded into a production executable
    bool smoke = false;
    double trial_seconds = 1.0;
    double idle_seconds = 10.0;
    uint32_t latency_samples = 3000;  // at 1000 per second
    uint32_t input_samples = 2000;    // at 500 per second
    bool latency_only = false;        // the floor and the OSC->MIDI latency phases only
    bool poll = false;                // the proxy runs with --poll
};

}  // namespace e2e
