// PortMidi 2.x: its own sequencer client and its streams' ports are named through PmSysDepInfo's
// pmKeyAlsaClientName and pmKeyAlsaPortName.
#include <algorithm>
#include <cstddef>
#include <iterator>

#include "portmidi_api.h"

namespace {

using property_t = decltype(PmSysDepInfo::properties[0]);

// PortMidi reads the block as its own PmSysDepInfo while this code fills it as a
// portmidi_open_info_t, so the offsets and sizes must agree. A release that lays it out
// differently stops the build here instead of reading a name pointer from the wrong place.
static_assert(offsetof(portmidi_open_info_t, struct_version) == offsetof(PmSysDepInfo, structVersion));
static_assert(offsetof(portmidi_open_info_t, length) == offsetof(PmSysDepInfo, length));
static_assert(offsetof(portmidi_open_info_t, properties) == offsetof(PmSysDepInfo, properties));
static_assert(sizeof(portmidi_open_info_t::properties[0]) == sizeof(property_t));
static_assert(sizeof(portmidi_open_info_t::properties[0].key) == sizeof(PmSysDepPropertyKey));
static_assert(offsetof(portmidi_open_info_t, properties[0].value) - offsetof(portmidi_open_info_t, properties) ==
              offsetof(PmSysDepInfo, properties[0].value) - offsetof(PmSysDepInfo, properties));

// The value of the first property with that key, or null.
const char* property_of(const void* info, PmSysDepPropertyKey key) {
    // The two name getters pass their argument on unchecked, so null is caught here.
    if (info == nullptr) return nullptr;
    const auto& given = *static_cast<const portmidi_open_info_t*>(info);
    // A length above the two entries the array has is cut to 2, and one of zero or less skips the
    // loop and gives null.
    const int count = std::min(given.length, static_cast<int>(std::size(given.properties)));
    for (int i = 0; i < count; ++i) {
        if (given.properties[i].key == key) return static_cast<const char*>(given.properties[i].value);
    }
    return nullptr;
}

}  // namespace

void* portmidi_open_info(portmidi_open_info_t& info, const char* client, const char* port) {
    info.struct_version = PM_SYSDEPINFO_VERS;
    // Must match the number of entries filled below: property_of looks no further than this count,
    // so with 1 the port name would not be found.
    info.length = 2;
    info.properties[0].key = pmKeyAlsaClientName;
    info.properties[0].value = client;
    info.properties[1].key = pmKeyAlsaPortName;
    info.properties[1].value = port;
    return &info;
}

const char* portmidi_client_name_of(const void* info) { return property_of(info, pmKeyAlsaClientName); }

const char* portmidi_port_name_of(const void* info) { return property_of(info, pmKeyAlsaPortName); }
