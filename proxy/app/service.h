// Running unattended under a service manager (systemd's Type=notify): readiness, the status line
// and the stop told through sd_notify, and whether standard output is the journal. Without
// NOTIFY_SOCKET (run by hand) the notifications do nothing.
#pragma once

#include "midi_port.h"

// Whether a service manager runs the proxy ($NOTIFY_SOCKET is set): it then restarts the proxy
// after a failure, unless the exit status is given_wrong_status's.
bool under_service_manager();

// The exit status for an error that starting again would only repeat (a usage error, an option's
// value that is none, devices given that cannot all be what they are meant to be): under a
// service manager 78 (sysexits' EX_CONFIG, which the unit does not restart), else 1.
int given_wrong_status();

// Whether standard output is the journal's stream: $JOURNAL_STREAM names its device and inode.
bool stdout_is_journal();

// Ready: the socket is bound and every device open or waited for. The status says which devices
// are waited for, if any.
void notify_ready() EXCLUDES(output_mutex);

// The status again, after devices came or went: on the main thread, while it tends the devices.
void notify_devices_changed() REQUIRES(output_mutex);

// SIGINT or SIGTERM came: the proxy is stopping.
void notify_stopping();
