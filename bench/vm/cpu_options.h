// What the CPU benchmark is told: the bridges, the VM's ports and the pace of its loads.
#pragma once

#include <string>

namespace cpu_bench {

struct options_t {
    std::string proxy;
    std::string before;  // measured beside `proxy` when given
    std::string in = "5", out = "2";                    // VirMIDI 0-1 in, VirMIDI 0-0 out, as PortMidi numbers them
    std::string write_device = "/dev/snd/midiC0D1";     // the rawmidi side of the input port
    std::string read_device = "hw:0,0";                 // the rawmidi side of the output port
    std::string source = "17:0", dest = "16:0";         // their sequencer ports
    int rate = 2000;
    double seconds = 3;
    int rounds = 5;
    // The system calls are counted apart, slowly: strace costs the emulated VM so much that at a
    // higher rate the bridge falls behind and each call serves several messages (0: not counted).
    int strace_rate = 50;
    double strace_seconds = 4;
    // The trace's reader as SCHED_BATCH, which the kernel never lets preempt on its wake-up: what
    // the pipe costs the bridge when its reader waits for the bridge to sleep.
    bool batch_reader = false;
    // The peers of the -q row of several peers (1: no such row).
    int peers = 1;
};

}  // namespace cpu_bench
