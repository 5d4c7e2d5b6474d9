// libasound prints its own errors on standard error ("ALSA lib seq_hw.c:...: open /dev/snd/seq
// failed"), PortMidi's calls into it included. The proxy takes them through a handler of its own:
// a sequencer that cannot be opened is said once, in the proxy's words; anything else libasound
// reports is said in one line of the proxy's, never with libasound's own prefix.
#pragma once

// Before the first call into libasound or PortMidi.
void take_libasound_errors();
