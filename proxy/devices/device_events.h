// What the devices tell the layers above them, through plain function pointers the session fills
// at start (set_device_events): the devices never name those layers. A pointer left null is not
// called.
#pragma once

struct device_events_t {
    // A new scan is about to close every stream, or an input's stream is to close alone
    // (midi_streams_mutex held; the main thread only): what the inputs hold must be read first,
    // or it is lost with them.
    void (*reopen_starts)() = nullptr;
    // The streams are open again after a new scan, or an input was opened again alone
    // (midi_streams_mutex still held; the main thread, while it tends the devices under
    // output_mutex): whoever follows the inputs' sources looks again once the
    // lock is let go; the inputs may have new numbers.
    void (*reopen_ends)() = nullptr;
};
