// oscpack as a receiver: osc::ReceivedPacket / ReceivedBundle / ReceivedMessage (which validate
// the packet and throw on malformed input) and a small hand dispatch over the same addresses.
#include <oscpack/osc/OscException.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstring>

#include "checksum.h"
#include "decoders.h"

namespace bench {
namespace {

// True when `p` starts with the element `name` ended by "/" or the end of the address; sets
// *rest to what follows (past the "/").
bool element_is(const char* p, const char* name, const char** rest) {
    // If the address ends first, its terminator differs from the next character of the name, so
    // the loop never reads past the end.
    while (*name != '\0') {
        if (*p != *name) return false;
        ++p;
        ++name;
    }
    if (*p == '/') {
        *rest = p + 1;
        return true;
    }
    // At the end of the address *rest points to the terminator, so callers see an empty remainder
    // rather than null.
    if (*p == '\0') {
        *rest = p;
        return true;
    }
    // The name is only the beginning of a longer element, as "midi" is of "midi1".
    return false;
}

// The leaf identity for an address, or -1 when it matches nothing.
int64_t address_id(const char* a) {
    if (*a++ != '/') return -1;
    const char* rest = nullptr;
    // A channel starts with a digit, so an address starting with 'm' is settled entirely in this
    // block.
    if (a[0] == 'm') {
        if (element_is(a, "midi", &rest)) return kMidi | 0;
        // The tests run from left to right and stop at the first mismatch, so a short address is
        // not read beyond its terminator. "/midi3" gives 0x103.
        if (a[1] == 'i' && a[2] == 'd' && a[3] == 'i' && a[4] >= '1' && a[4] <= '4' &&
            (a[5] == '\0' || a[5] == '/'))
            return kMidi | static_cast<uint32_t>(a[4] - '0');
        if (!element_is(a, "mcmpp", &rest)) return -1;
        for (uint32_t k = 0; k < 6; ++k) {
            const char* leaf = nullptr;
            // Something must follow the kind: "/mcmpp/cc/7/16" leaves "7/16" and gives 0x202,
            // while "/mcmpp/cc" leaves nothing and gives -1.
            if (element_is(rest, kMcmppKinds[k], &leaf))
                return (*leaf != '\0' && *leaf != '/') ? static_cast<int64_t>(kMcmpp | k) : -1;
        }
        return -1;
    }
    // /<1..16>/<event>
    uint32_t c = 0;
    // Requiring 1 to 9 first rules out channel 0 and leading zeros.
    if (a[0] < '1' || a[0] > '9') return -1;
    c = static_cast<uint32_t>(a[0] - '0');
    ++a;
    // At most two digits are read. "/17/note" yields 17 and fails the range test below, and a
    // third digit fails the test for the slash.
    if (a[0] >= '0' && a[0] <= '9') {
        c = c * 10 + static_cast<uint32_t>(a[0] - '0');
        ++a;
    }
    if (c > 16 || *a != '/') return -1;
    ++a;
    for (uint32_t e = 0; e < 6; ++e)
        if (element_is(a, kChannelEvents[e], &rest)) return kChannel | c << 4 | e;
    return -1;
}

void on_message(const osc::ReceivedMessage& m) {
    const int64_t id = address_id(m.AddressPattern());
    // An unmatched message leaves the checksum and call count untouched, which is what expected()
    // assumes for an identity of -1.
    if (id < 0) return;
    begin_message(static_cast<uint32_t>(id));
    for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) {
        // The switch has already established the type, so the unchecked accessors avoid testing
        // the tag a second time.
        switch (it->TypeTag()) {
            case 'i': arg_int(it->AsInt32Unchecked()); break;
            case 'f': arg_float(it->AsFloatUnchecked()); break;
            case 's': arg_string(it->AsStringUnchecked()); break;
            case 'S': arg_string(it->AsSymbolUnchecked()); break;
            case 'b': {
                const void* data = nullptr;
                osc::osc_bundle_element_size_t size = 0;
                it->AsBlobUnchecked(data, size);
                arg_blob(static_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
                break;
            }
            case 'h': arg_long(it->AsInt64Unchecked()); break;
            case 'd': arg_double(it->AsDoubleUnchecked()); break;
            case 'c': arg_char(static_cast<unsigned char>(it->AsCharUnchecked())); break;
            case 'm': {
                const osc::uint32 w = it->AsMidiMessageUnchecked();  // bytes 0..3, big-endian
                // The status is in the top byte: 0x903C6400 gives 0x90, 60 and 100, and the lowest
                // byte is dropped.
                arg_midi(static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                         static_cast<uint8_t>(w >> 8));
                break;
            }
            default: break;
        }
    }
}

void on_bundle(const osc::ReceivedBundle& b) {
    // Elements are handled in their order in the packet, which the checksum depends on, and nested
    // bundles recurse.
    for (auto it = b.ElementsBegin(); it != b.ElementsEnd(); ++it) {
        if (it->IsBundle())
            on_bundle(osc::ReceivedBundle(*it));
        else
            on_message(osc::ReceivedMessage(*it));
    }
}

}  // namespace

int dispatch_oscpack(const uint8_t* data, size_t size) {
    // Covers parsing and handlers alike. Messages dispatched before an exception have already
    // changed the checksum and the call count.
    try {
        osc::ReceivedPacket p(reinterpret_cast<const char*>(data),
                              static_cast<osc::osc_bundle_element_size_t>(size));
        if (p.IsBundle())
            on_bundle(osc::ReceivedBundle(p));
        else
            on_message(osc::ReceivedMessage(p));
    } catch (const osc::Exception&) {
        return -1;
    }
    return 0;
}

// These strings are the last part of the benchmark names, and SummaryReporter looks its columns up
// by them, so a change here must be made there too.
const char* impl_name(Impl impl) {
    switch (impl) {
        case Impl::kavrel: return "kavrel";
        case Impl::liblo: return "liblo";
        case Impl::oscpack: return "oscpack";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

bool parse_impl(const std::string& name, Impl* impl) {
    // Comparing against impl_name keeps parsing and printing in step. Without an exact match *impl
    // is left as it was.
    for (Impl i : kImpls) {
        if (name == impl_name(i)) {
            *impl = i;
            return true;
        }
    }
    return false;
}

}  // namespace bench
