/*
 * Defines the settings with the values that hold where no option changes them.
 */
#include "settings.h"

bool accept_any_sender = false;
bool poll_input = false;
bool timetags_enabled = false;
bool trace_enabled = true;
bool trace_timestamps = false;
const char* client_name = kDefaultClientName;
bool virtual_ports_wanted = false;
bool reply_to_sender = false;
uint16_t reply_port = 0;
