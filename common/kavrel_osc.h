// kavrel_osc: a small OSC 1.0 codec for raw byte buffers.
//
// What it does
//   * Reads and writes the OSC 1.0 value encodings (big-endian words, padded strings and blobs,
//     64-bit values, chars, MIDI words, timetags).
//   * Validates a received datagram (a message or a #bundle of messages) and dispatches every
//     message through a static address tree with wildcard matching ("*" and "?", on both sides).
//   * Prints a dispatched message in readable form on standard output, or on a stream given (the
//     trace).
//
// What it does not do
//   It knows nothing of sockets or MIDI devices, keeps no state of its own, allocates nothing and
//   throws nothing. Every function works only on the buffers it is given and on its own stack, so
//   the writers may run on one thread while the parser runs on another.
//
// Bounds
//   Readers and writers check no bounds. Readers are meant to be pointed where the parser says a
//   value lies (osc_method_args_t::arg_ptr); every byte they read there has been checked to lie
//   inside the message. Writers need a buffer large enough for what they write; each returns the
//   byte just after what it wrote, so writers chain:
//
//     uint8_t buf[64];
//     uint8_t* p = KAVREL_OSC_PutString(buf, "/1/note");
//     p = KAVREL_OSC_PutString(p, ",ii");
//     p = KAVREL_OSC_PutInt(p, 60);
//     p = KAVREL_OSC_PutInt(p, 100);   // p - buf == 20
//
// Dispatch
//   static const osc_tree_node_t events[] = {
//       {"note", nullptr, on_note, 0x90},
//       {nullptr, nullptr, nullptr, 0},
//   };
//   static const osc_tree_node_t root[] = {
//       {"1", events, nullptr, 0},
//       {nullptr, nullptr, nullptr, 0},
//   };
//   int32_t status = KAVREL_OSC_ParsePacket(buf, len, root);   // calls on_note(args, 0x90)
//
// Status codes are 0 for success and negative for the kinds of malformed input; see
// KAVREL_OSC_ParsePacket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// An OSC timetag: NTP seconds and fraction. 8 bytes on the wire, seconds first.
struct osc_timetag_t {
    uint32_t seconds;
    uint32_t fraction;
};

// One short MIDI message in one 32-bit word. Shifting the whole word right by 8 gives PortMidi's
// message form (status in the low byte); use kavrel_midi_message() for that, which does not
// depend on how the compiler lays out bit-fields.
struct midi_event_word_t {
    uint32_t code : 4;      // status >> 4: the kind of message (9 = note-on, 0xB = controller, ...)
    uint32_t reserved : 4;  // always 0
    uint32_t status : 8;
    uint32_t data1 : 8;
    uint32_t data2 : 8;
};
static_assert(sizeof(midi_event_word_t) == 4);

// Builds the word for status, data1, data2 (code is derived from status).
constexpr midi_event_word_t kavrel_midi_word(uint8_t status, uint8_t data1, uint8_t data2) {
    return midi_event_word_t{static_cast<uint32_t>(status >> 4), 0u, status, data1, data2};
}

// PortMidi's message form of a word: status | data1 << 8 | data2 << 16.
constexpr uint32_t kavrel_midi_message(midi_event_word_t w) {
    return w.status | (w.data1 << 8) | (w.data2 << 16);
}

// Most arguments and most path levels one message can carry; further type tags are not recorded.
inline constexpr int KAVREL_OSC_MAX_ARGS = 8;
inline constexpr int KAVREL_OSC_MAX_PATH_PARTS = 8;

// What the parser hands to a method. Owned by KAVREL_OSC_ParsePacket (one per call, on its stack)
// and shared by all messages of one bundle: a method must not keep the record, nor any pointer
// taken from it, after it returns. All pointers point into the caller's packet buffer, except
// path_part[], which points at the names of the tree's nodes.
struct osc_method_args_t {
    osc_timetag_t timetag;   // the bundle's timetag, or 0/1 ("immediately") for a lone message
    uint8_t num_path_parts;  // tree levels matched so far; path_part[0 .. num_path_parts-1] valid
    const char* path_part[KAVREL_OSC_MAX_PATH_PARTS];  // name of each matched node ("*", not "60")
    const char* original_path;  // the received address, starting with "/", NUL-terminated
    uint8_t num_args;                          // arguments recorded (0 .. 8)
    char arg_type[KAVREL_OSC_MAX_ARGS];        // type tag of each recorded argument
    const uint8_t* arg_ptr[KAVREL_OSC_MAX_ARGS];  // first byte of each argument's data
};

// A method: called with the record and the OR of the method_arg values of every node matched on
// the way down. Its result is not examined by the dispatcher.
using osc_method_t = int32_t (*)(osc_method_args_t* args, uint32_t method_arg);

// One row of a static address table. A table is a constant array ended by a row whose name is
// null. A row with a method is a leaf (a subtree beside it is never visited); a row with only a
// subtree is a branch.
struct osc_tree_node_t {
    const char* name;                 // pattern for one address element; "*" and "?" allowed
    const osc_tree_node_t* subtree;   // next level, for a branch
    osc_method_t method;              // handler, for a leaf
    uint32_t method_arg;              // OR-ed into the method argument when this row matches
};

// ---------------------------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------------------------

inline constexpr int32_t KAVREL_OSC_OK = 0;
// A bundle shorter than 16 bytes, or a bundle element whose size reaches past the packet's end.
inline constexpr int32_t KAVREL_OSC_ERR_BUNDLE = -1;
// A malformed message: bad address or type tags, or an argument that does not fit the message.
inline constexpr int32_t KAVREL_OSC_ERR_MESSAGE = -2;
// A message beginning with "," (type tags without an address).
inline constexpr int32_t KAVREL_OSC_ERR_NO_ADDRESS = -3;
// The address tree search went deeper than KAVREL_OSC_MAX_PATH_PARTS levels.
inline constexpr int32_t KAVREL_OSC_ERR_TOO_DEEP = -4;

// ---------------------------------------------------------------------------------------------
// Values. Readers take the first byte of a value; writers take the next free byte of the output
// and return the byte just past what they wrote. All multi-byte values are big-endian.
// ---------------------------------------------------------------------------------------------

// Returns 0 for mode 0 and -1 for any other mode. Nothing needs initialising; kept for callers
// that expect an init call.
int32_t KAVREL_OSC_Init(uint32_t mode);

uint32_t KAVREL_OSC_GetWord(const uint8_t* p);
uint8_t* KAVREL_OSC_PutWord(uint8_t* p, uint32_t value);

osc_timetag_t KAVREL_OSC_GetTimetag(const uint8_t* p);
uint8_t* KAVREL_OSC_PutTimetag(uint8_t* p, osc_timetag_t value);  // 8 bytes

int32_t KAVREL_OSC_GetInt(const uint8_t* p);  // two's complement
uint8_t* KAVREL_OSC_PutInt(uint8_t* p, int32_t value);

float KAVREL_OSC_GetFloat(const uint8_t* p);  // IEEE 754 single
uint8_t* KAVREL_OSC_PutFloat(uint8_t* p, float value);

// Strings are used in place: returns p itself.
const char* KAVREL_OSC_GetString(const uint8_t* p);
// Writes the characters, one NUL, then zero bytes up to a multiple of 4 counted from p: "" takes
// 4 bytes, "abc" 4, "abcd" 8.
uint8_t* KAVREL_OSC_PutString(uint8_t* p, const char* text);

// p points at the blob's size word, which counts the data bytes without their pad.
uint32_t KAVREL_OSC_GetBlobLength(const uint8_t* p);
const uint8_t* KAVREL_OSC_GetBlobData(const uint8_t* p);  // p + 4
// Writes the size word, the count bytes of data and zero bytes up to a multiple of 4:
// 4 + ((count + 3) / 4) * 4 bytes in all.
uint8_t* KAVREL_OSC_PutBlob(uint8_t* p, const uint8_t* data, uint32_t count);

int64_t KAVREL_OSC_GetLongLong(const uint8_t* p);  // high-order word first
uint8_t* KAVREL_OSC_PutLongLong(uint8_t* p, int64_t value);

double KAVREL_OSC_GetDouble(const uint8_t* p);  // IEEE 754 double, high-order word first
uint8_t* KAVREL_OSC_PutDouble(uint8_t* p, double value);

// A char is a word holding the character sign-extended; the character is byte 3.
char KAVREL_OSC_GetChar(const uint8_t* p);
uint8_t* KAVREL_OSC_PutChar(uint8_t* p, char value);

// A MIDI value is 4 bytes: status, data1, data2, 0. Byte 3 is ignored when read.
midi_event_word_t KAVREL_OSC_GetMIDI(const uint8_t* p);
uint8_t* KAVREL_OSC_PutMIDI(uint8_t* p, midi_event_word_t value);

// ---------------------------------------------------------------------------------------------
// Parsing and dispatch
// ---------------------------------------------------------------------------------------------

// Parses one received datagram of `length` bytes and dispatches each message it holds through
// the address tree whose root table is `root`.
//
// A packet whose first bytes (at most 8) equal "#bundle\0" is a bundle: a 16-byte header (the
// name, then the timetag) and elements, each a 4-byte size followed by that many bytes holding
// one message. An element of size 0 is skipped; 1 to 3 bytes left at the end are ignored.
// Anything else is a single message, dispatched with the timetag 0/1.
//
// A message is an address (starting with "/"), a type tag string (starting with ","), then the
// arguments. Up to 8 arguments are recorded; an unknown type tag ends the list (the arguments in
// front of it are still dispatched). Pad bytes are never examined.
//
// Returns
//   KAVREL_OSC_OK (0)           handled, including a message that matched nothing and an empty
//                               bundle
//   KAVREL_OSC_ERR_BUNDLE (-1)  bundle shorter than 16 bytes, or an element size past the end
//   KAVREL_OSC_ERR_MESSAGE (-2) malformed message: address empty, "/" alone, not starting with
//                               "/" or unterminated; type tags missing, not starting with "," or
//                               unterminated; an empty or unterminated string argument; or the data
//                               of an argument (a blob's size word and declared bytes included)
//                               running past the end of the message
//   KAVREL_OSC_ERR_NO_ADDRESS (-3) a message beginning with ","
//   KAVREL_OSC_ERR_TOO_DEEP (-4) the tree search went deeper than 8 levels
// Inside a bundle the first failing element ends the walk; the elements before it have already
// been dispatched. Nothing is printed.
int32_t KAVREL_OSC_ParsePacket(const uint8_t* packet, uint32_t length, const osc_tree_node_t* root);

// Dispatches a message a method was given once more, from `root`: for a method at the root that
// takes some messages itself and hands the others on to another tree. The record's path parts
// are its own again afterwards. Returns as KAVREL_OSC_ParsePacket does for one message.
int32_t KAVREL_OSC_DispatchFrom(osc_method_args_t* args, const osc_tree_node_t* root);

// Whether the address (starting with "/") would reach at least one method of the tree whose root
// table is `root`, matched as a dispatch matches it; no method is called. False past 8 levels.
bool KAVREL_OSC_WouldDispatch(const char* address, const osc_tree_node_t* root);

// ---------------------------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------------------------

// Prints a dispatched message on standard output: a header line
//   "[/5/note] timetag 0.1 (2 args), Method Arg: 0x00000094"
// with the path made of the matched nodes' names (so "/mcmpp/key/*", not the received address),
// then one line per argument decoded by its type tag, e.g. "[/5/note] 0: 60 (int32)". Floats and
// doubles print as integer part and thousandths, each truncated toward zero ("-1.-500" for -1.5);
// a value that is NaN or outside the 32-bit range prints as -2147483648 (thousandths -648).
// Strings, symbols and chars are printed escaped (KAVREL_OSC_PrintEscaped). The lines of one
// message are printed under the stream's lock, so they stay together and whole.
// A path longer than 127 characters is cut short. Always returns 0.
int32_t KAVREL_OSC_SendDebugMessage(const osc_method_args_t* args, uint32_t method_arg);

// The same lines, printed on `out` instead (a caller that adds to each line, say).
int32_t KAVREL_OSC_PrintDebugMessage(std::FILE* out, const osc_method_args_t* args, uint32_t method_arg);

// The same text handed to `write` in order, in pieces of up to 512 bytes, formatted without printf
// and without a stream: for a caller that gathers the trace in a buffer of its own.
struct osc_text_sink_t {
    void (*write)(void* context, const char* text, size_t length);
    void* context;
};
int32_t KAVREL_OSC_FormatDebugMessage(const osc_text_sink_t& sink, const osc_method_args_t* args,
                                      uint32_t method_arg);
// Received text escaped as KAVREL_OSC_PrintEscaped prints it, handed to `write`.
void KAVREL_OSC_FormatEscaped(const osc_text_sink_t& sink, const char* text, size_t length);

// Text taken from a datagram (strings, symbols, chars, addresses) is printed escaped, so that a
// peer can neither work the terminal nor forge a line of the trace: printable ASCII (20 to 7E)
// as it is, a backslash doubled, every other byte -- control bytes, DEL, newline and tab, and
// every byte of 80 and above, UTF-8 included -- as \x and two lower-case hex digits ("\x1b").
// The printed text is thus plain ASCII without control bytes, whatever was received. Nothing is
// allocated: runs of printable bytes are written as they are, each other byte as its escape.
// Returns the number of characters printed, or -1 when the stream failed.
constexpr bool KAVREL_OSC_PrintsAsIs(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\'; }
int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text, size_t length);
// The same for a NUL-terminated text.
int32_t KAVREL_OSC_PrintEscaped(std::FILE* out, const char* text);
