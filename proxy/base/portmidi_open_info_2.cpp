// PortMidi 2.x: its own sequencer client is named through PmSysDepInfo's pmKeyAlsaClientName.
#include <cstddef>

#include "portmidi_api.h"

namespace {

using property_t = decltype(PmSysDepInfo::properties[0]);

static_assert(offsetof(portmidi_open_info_t, struct_version) == offsetof(PmSysDepInfo, structVersion));
static_assert(offsetof(portmidi_open_info_t, length) == offsetof(PmSysDepInfo, length));
static_assert(offsetof(portmidi_open_info_t, properties) == offsetof(PmSysDepInfo, properties));
static_assert(sizeof(portmidi_open_info_t::properties[0]) == sizeof(property_t));
static_assert(sizeof(portmidi_open_info_t::properties[0].key) == sizeof(PmSysDepPropertyKey));
static_assert(offsetof(portmidi_open_info_t, properties[0].value) - offsetof(portmidi_open_info_t, properties) ==
              offsetof(PmSysDepInfo, properties[0].value) - offsetof(PmSysDepInfo, properties));

}  // namespace

void* portmidi_open_info(portmidi_open_info_t& info, const char* client) {
    info.struct_version = PM_SYSDEPINFO_VERS;
    info.length = 1;
    info.properties[0].key = pmKeyAlsaClientName;
    info.properties[0].value = client;
    return &info;
}

const char* portmidi_client_name_of(const void* info) {
    if (info == nullptr) return nullptr;
    const auto& given = *static_cast<const portmidi_open_info_t*>(info);
    if (given.length < 1 || given.properties[0].key != pmKeyAlsaClientName) return nullptr;
    return static_cast<const char*>(given.properties[0].value);
}
