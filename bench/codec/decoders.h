// The three decoders under comparison, each wired to the proxy's address namespace with handlers
// that do the same work (bench/codec/checksum.h):
//   kavrel   common/kavrel_osc: KAVREL_OSC_ParsePacket through a static tree of the proxy's shape
//   liblo    lo_server_dispatch_data on a server with one method per address
//   oscpack  osc::ReceivedPacket / ReceivedMessage and a small hand dispatch on the address
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Status 0 when the datagram was well formed (whether or not anything matched).
int dispatch_kavrel(const uint8_t* data, size_t size);
int dispatch_oscpack(const uint8_t* data, size_t size);

// liblo needs a server to hold its methods. It is bound to a Unix-domain datagram socket in a
// fresh temporary directory, so no network interface is involved; it never receives anything.
class LibloDecoder {
public:
    LibloDecoder();
    ~LibloDecoder();
    LibloDecoder(const LibloDecoder&) = delete;
    LibloDecoder& operator=(const LibloDecoder&) = delete;

    int dispatch(const uint8_t* data, size_t size);

private:
    void* server_;
    std::string dir_;
    std::string path_;
};

enum class Impl { kavrel, liblo, oscpack };
inline constexpr Impl kImpls[3] = {Impl::kavrel, Impl::liblo, Impl::oscpack};
const char* impl_name(Impl impl);
bool parse_impl(const std::string& name, Impl* impl);

}  // namespace bench
