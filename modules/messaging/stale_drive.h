// Stale drive commands: a drive or pin command that was already waiting when a slow request (a
// scan, a Wi-Fi change, a rename, a reboot, a camera reload) ended is not applied, since its operator
// gave it while the request held the message thread, up to a minute ago; the vehicle stays in
// neutral (the drive watchdog put it there meanwhile) until a command that came after the
// request ended. Other messages keep their order and are all handled. One warn line per request
// says how many were dropped.
//
// "Already waiting" is decided at the socket, not by when the library hands a message over: it
// reads each packet out of the socket just before it delivers it, so every message behind a
// slow request is delivered after the request ended. A message had arrived when its last byte
// had reached the socket: the window of a request is the count of bytes received on the
// connection when the request ended (TCP_INFO), and a message waited behind it when the bytes
// read off the socket up to its end (received minus what still waits, SIOCINQ) lie within that
// count. The library reads a packet exactly to its end before it delivers it (over TLS, exactly
// to the end of the record holding it), so the count is the message's own. Without a socket no
// window opens and every command is applied, as before.
//
// The socket holds only what its receive buffer takes (some 100 KB by default, a few hundred
// commands): once it is full, TCP holds the broker back, and the rest of what the operator gave
// during the request reaches the socket only as it is read afterwards. So the end of a request
// also asks the broker for an answer that it sends behind everything it had for this client by
// then (an UNSUBSCRIBE of "dev2app/" + identifier, a topic the device never subscribes to: the
// broker's UNSUBACK changes nothing): until that answer, every message read had reached the
// broker before the request ended (or within the trip of the question to the broker, a few
// milliseconds). Without the answer (it cannot be asked), the byte count alone decides; without
// the byte count (a socket that does not tell it), the answer alone.
//
// Owns the window of the last slow request and its count of dropped commands. Called on the MQTT
// thread only: by on_message around each message, on_unsubscribe for the broker's answer and
// on_connect for each new connection (mqtt_client.cpp), and by the dispatcher for each dropped
// command.
#pragma once

#include <cstdint>

// Before a message is handled: true when it had wholly arrived on the socket fd by the end of
// the last slow request. A message past the window closes it (with its warn line).
bool stale_window_waited(int fd);

// After a message was handled: slow says it was a slow request of type `type` that took
// handled_us; its window opens at what has arrived on fd by now, after the previous one is
// closed, and true says so (the caller then asks the broker for the answer that ends it). A
// window whose every byte has been read, with no answer awaited, is closed too.
bool stale_window_after(int fd, bool slow, int32_t type, int64_t handled_us);

// The broker was asked, with message id mid, for the answer that ends the open window.
void stale_window_barrier(int mid);
// That answer (the UNSUBACK of mid) has come: every message after it came after the request.
void stale_window_barrier_reached(int mid);

// A drive or pin command of the window dropped by the dispatcher.
void stale_drive_dropped();

// A new connection: nothing of the old one's is waiting any more. Closes the window.
void stale_window_reset();
