// The controller's side of systemd's notify socket protocol: "READY=1" once the worker threads
// run, "WATCHDOG=1" while the drive watchdog loop keeps turning and the MQTT and status threads
// make progress, and "STATUS=..." lines that say
// what the vehicle is doing (systemctl status shows the last). Nothing is sent when the
// process was not started by systemd (NOTIFY_SOCKET unset), nor watchdog pings when systemd
// asked for none (WATCHDOG_USEC unset, or WATCHDOG_PID naming another process). Owns no file;
// reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. Called by main() (ready) and by the
// drive watchdog thread (watchdog); tests call it from their own thread.
#pragma once

#include <cstdint>

// Sends one state datagram ("READY=1", "WATCHDOG=1", ...) to NOTIFY_SOCKET: a path, or an
// abstract name written with a leading "@". 0 when sent, 1 when NOTIFY_SOCKET is unset or
// empty, -1 when the address is unusable or the send failed.
int service_notify(const char* state);

// "READY=1", logged when it cannot be sent. Same results as service_notify().
int service_notify_ready();

// Keeps systemd's watchdog fed: sends "WATCHDOG=1" when systemd asked for a watchdog and half
// its interval has passed since the last ping, so a loop may call it on every cycle; but only
// while every thread that must make progress does (core/progress.h: the MQTT thread inside a
// message, the status thread): one that is late is named in one error line and gets the
// controller restarted by systemd. now_us is CLOCK_MONOTONIC in microseconds. 0 when a ping
// went out, 1 when none was due or asked for, 2 when a thread is late, -1 when the send failed
// (logged).
int service_notify_watchdog(int64_t now_us);
int service_notify_watchdog();

// The status line: broker link, model name (null or empty: none set up) and the seconds since
// the last drive or pin command (negative: none yet), into buf. The text's length.
int service_status_text(char* buf, int size, bool connected, const char* model, int64_t idle_s,
			bool refused = false);

// Sends "STATUS=<text>" when the text differs from the last one sent, and at least every
// 60 s otherwise, so a loop may call it often. Same results as service_notify(); 1 also
// when nothing was due.
int service_notify_status(const char* text, int64_t now_us);

// The watchdog interval systemd asked this process for, in microseconds; 0 when none.
int64_t service_watchdog_usec();

// Forgets the last ping so that the next call sends at once, and every thread's watch. For
// tests only.
void service_watchdog_reset();
