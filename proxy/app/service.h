// Running unattended under a service manager (systemd's Type=notify): readiness, the status line
// and the stop told through sd_notify, and whether standard output is the journal. Without
// NOTIFY_SOCKET (run by hand) the notifications do nothing.
#pragma once

// Whether standard output is the journal's stream: $JOURNAL_STREAM names its device and inode.
bool stdout_is_journal();

// Ready: the socket is bound and every device open or waited for. The status says which devices
// are waited for, if any.
void notify_ready();

// The status again, after devices came or went.
void notify_devices_changed();

// SIGINT or SIGTERM came: the proxy is stopping.
void notify_stopping();
