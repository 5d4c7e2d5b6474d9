// The fixed corpus of datagrams every decoder is measured on, encoded by liblo's writer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace bench {

struct Midi { uint8_t status, data1, data2; };
struct Blob { std::vector<uint8_t> bytes; };
struct Char { unsigned char c; };

using Value = std::variant<int32_t, float, std::string, Blob, int64_t, double, Char, Midi>;

struct MessageDesc {
    std::string address;
    int64_t expected_id;  // the bench::k* identity of the leaf it must reach; -1 for none
    std::vector<Value> args;
};

struct Datagram {
    std::string name;                  // short label for tables: "note_ii", "bundle8_m", ...
    std::string description;           // "/5/note ,ii"
    bool bundle;                       // one #bundle holding `messages`, else one message
    std::vector<MessageDesc> messages;
    std::vector<uint8_t> bytes;        // liblo's encoding
    uint64_t expected_checksum;        // computed from the values above, not from any decoder
    uint64_t expected_calls;
};

// Builds and encodes the corpus. Aborts if liblo fails to encode.
std::vector<Datagram> build_corpus();

// Index of the datagram named `name`, or -1.
int find_datagram(const std::vector<Datagram>& corpus, const std::string& name);

}  // namespace bench
