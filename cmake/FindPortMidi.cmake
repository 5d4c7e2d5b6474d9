# Finds PortMidi and its PortTime timer. Debian's libportmidi-dev ships neither a CMake package
# nor a pkg-config file, so the headers and libraries are looked up directly.
#
# Imported targets:
#   PortMidi::PortMidi   portmidi.h and -lportmidi
#   PortMidi::PortTime   porttime.h and -lporttime
# Result variables: PortMidi_FOUND, PortMidi_INCLUDE_DIR, PortMidi_LIBRARY, PortTime_LIBRARY.
# Hints: PortMidi_ROOT (CMake's standard <Package>_ROOT search prefix).

find_path(PortMidi_INCLUDE_DIR NAMES portmidi.h)
find_path(PortTime_INCLUDE_DIR NAMES porttime.h HINTS ${PortMidi_INCLUDE_DIR})
find_library(PortMidi_LIBRARY NAMES portmidi)
# Older PortMidi releases build PortTime into libportmidi itself; fall back to that.
find_library(PortTime_LIBRARY NAMES porttime)
if(NOT PortTime_LIBRARY AND PortMidi_LIBRARY)
  set(PortTime_LIBRARY ${PortMidi_LIBRARY} CACHE FILEPATH "PortTime library (inside PortMidi)" FORCE)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PortMidi
  REQUIRED_VARS PortMidi_LIBRARY PortTime_LIBRARY PortMidi_INCLUDE_DIR PortTime_INCLUDE_DIR)

if(PortMidi_FOUND)
  if(NOT TARGET PortMidi::PortTime)
    add_library(PortMidi::PortTime UNKNOWN IMPORTED)
    set_target_properties(PortMidi::PortTime PROPERTIES
      IMPORTED_LOCATION "${PortTime_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${PortTime_INCLUDE_DIR}")
  endif()
  if(NOT TARGET PortMidi::PortMidi)
    add_library(PortMidi::PortMidi UNKNOWN IMPORTED)
    set_target_properties(PortMidi::PortMidi PROPERTIES
      IMPORTED_LOCATION "${PortMidi_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${PortMidi_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES PortMidi::PortTime)
  endif()
endif()

mark_as_advanced(PortMidi_INCLUDE_DIR PortTime_INCLUDE_DIR PortMidi_LIBRARY PortTime_LIBRARY)
