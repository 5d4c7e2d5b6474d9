#include "session.h"

#include <cstdio>
#include <cstring>

#include "announce.h"
#include "device_life.h"
#include "input_reader.h"
#include "input_reading.h"
#include "midi_output.h"
#include "namespace.h"
#include "portmidi_api.h"
#include "receive_loop.h"
#include "scheduler.h"
#include "service.h"
#include "settings.h"
#include "totals.h"
#include "totals_report.h"
#include "trace.h"
#include "virtual_ports.h"

namespace {

// A reopen closes every stream: what the inputs hold is read first. Called with the streams lock
// held.
void drain_inputs() NO_THREAD_SAFETY_ANALYSIS { read_inputs(); }

// The first PortMidi input that is open (not awaited), -1 where none is.
int32_t first_open_input(uint32_t inputs) {
    for (uint32_t slot = 0; slot < inputs; ++slot) {
        if (const int32_t device = device_number(midi_direction::input, slot); device >= 0) return device;
    }
    return -1;
}

// The wake-up could not be set up after all: the input is polled, as PortTime's timer does it.
// Said, unless every input is awaited (without a sequencer to wait on they are polled, as ever).
void poll_instead(bool say = true) {
    if (say) std::printf("MIDI IN: cannot wait on the sequencer for input - polling it every millisecond\n");
    Pt_Stop();
    if (Pt_Start(1, poll_midi_input, nullptr) != ptNoError) {
        std::printf("ERROR: couldn't start the MIDI input timer - MIDI input is not forwarded\n");
    }
}

// The inputs may have new numbers, and the service's status names what is still waited for. Called
// by the main thread as it tends the devices (the output lock held).
void devices_reopened() REQUIRES(output_mutex) {
    input_devices_changed();
    notify_devices_changed();
}

}  // namespace

void install_session_hooks() { set_device_events({drain_inputs, devices_reopened}); }

void start_timetags() {
    const int32_t status = start_scheduler();
    if (status < 0) {
        std::printf("ERROR: couldn't start the scheduler - every message is played at once\n");
        std::printf("Reason: %s\n", std::strerror(-status));
        return;
    }
    std::printf("Timetags: bundles ahead are played at their time, by a thread at %s\n",
                status > 0 ? "real-time priority" : "normal priority (it may be late under load)");
}

int32_t run_session() {
    // Cleared before the handlers exist, so that no early signal is forgotten.
    terminated.store(0);
    forget_input_sysex();
    forget_output_sysex();
    install_session_hooks();
    if (const int32_t status = install_termination_handlers(); status < 0) {
        std::printf("ERROR: couldn't install the handlers for SIGINT, SIGTERM and SIGUSR1\n");
        std::printf("Reason: %s\n", std::strerror(-status));
    }
    // Once the signals are blocked (its writer must not take them), before any thread that traces
    // starts: from here on no thread waits for the trace's reader.
    trace_start();

    // On the ALSA sequencer the input wakes a reader of its own (input_reader.h); PortTime then
    // only keeps the clock PortMidi stamps the input with.
    // The virtual ports' input, in the last slot, wakes the reader through a descriptor of its own;
    // it is PortMidi's inputs that decide whether the reader can wait at all.
    // Every PortMidi input awaited (--wait): the wake-up starts with nothing to follow and takes
    // the inputs as they open, rather than the input being polled while there is none.
    const bool virtual_input = virtual_ports_open();
    const uint32_t portmidi_count = device_count(midi_direction::input) - (virtual_input ? 1U : 0U);
    const bool portmidi_inputs = portmidi_count > 0;
    const int32_t open_input = portmidi_inputs ? first_open_input(portmidi_count) : -1;
    const bool all_awaited = portmidi_inputs && open_input < 0;
    const int32_t first_input = all_awaited ? kNoInputYet : open_input;
    const bool wakes = !poll_input && (portmidi_inputs ? all_awaited || sequencer_input(first_input) : virtual_input);
    if (const PtError status = Pt_Start(1, wakes ? nullptr : poll_midi_input, nullptr); status != ptNoError) {
        std::printf("ERROR: couldn't start the MIDI input timer (status %d) - MIDI input is not forwarded\n",
                    static_cast<int>(status));
    }
    if (open_devices() < 0) {
        Pt_Stop();
        close_devices();
        Pm_Terminate();
        trace_stop();
        return -1;
    }
    if (wakes && !start_input_wakeup(first_input)) poll_instead(!all_awaited);
    if (timetags_enabled) start_timetags();
    start_announcement();
    std::printf("Proxy is running!\n");
    trace_flush();
    notify_ready();

    receive_loop();
    notify_stopping();

    // The service goes as the proxy stops listening.
    stop_announcement();
    // The reading goes first, so that no read touches the inputs while they close.
    stop_input_wakeup();
    Pt_Stop();
    // The last values --coalesce and --coalesce-out hold are not lost with the end.
    send_every_held_value();
    // Before the outputs close: what still waits is played on the way out.
    stop_scheduler();
    play_every_held_value();
    close_devices();
    Pm_Terminate();
    print_final_totals();
    return 0;
}
