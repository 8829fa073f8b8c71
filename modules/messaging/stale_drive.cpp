// The window of the last slow request, measured in bytes of the connection's stream.
#include "messaging/stale_drive.h"

#include "logger/mylog.h"

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

bool s_open = false;              // a window is open
bool s_counted = false;           // the socket told its byte counts: s_boundary holds
uint64_t s_boundary = 0;          // bytes received on the connection when the request ended
bool s_exhausted = false;         // the message being handled ends exactly at the boundary
int s_dropped = 0;                // drive commands dropped in this window
int32_t s_request_type = 0;       // the request and how long it held the thread, for the line
int64_t s_request_us = 0;
bool s_barrier = false;           // the broker's answer that ends the window is still to come
int s_barrier_mid = 0;            // its message id

// Bytes received on the TCP connection so far: in order, whether read or not.
bool received_bytes(int fd, uint64_t* received)
{
	if (fd < 0)
		return false;
	struct tcp_info info {};
	socklen_t len = sizeof info;
	if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
	    len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
		return false;
	*received = info.tcpi_bytes_received;
	return true;
}

// Bytes read off the socket so far. Received is taken first: bytes that come between the two
// calls make the result smaller, so a message at the window's edge counts as waiting (dropping
// a fresh command costs one command period; applying a stale one drives the vehicle).
bool taken_bytes(int fd, uint64_t* taken)
{
	uint64_t received;
	int waiting = 0;
	if (!received_bytes(fd, &received) || ioctl(fd, SIOCINQ, &waiting) != 0 || waiting < 0)
		return false;
	uint64_t queued = static_cast<uint64_t>(waiting);
	*taken = received > queued ? received - queued : 0;
	return true;
}

void close_window()
{
	if (s_open && s_dropped > 0)
		my_zlog_warn("Dropped %d drive and pin commands that waited behind message %d (%lld ms): the vehicle stays in "
			     "neutral until a newer command",
			     s_dropped, s_request_type, static_cast<long long>(s_request_us / 1000));
	s_open = false;
	s_exhausted = false;
	s_barrier = false;
	s_dropped = 0;
}

} // namespace

bool stale_window_waited(int fd)
{
	if (!s_open)
		return false;
	// Until the broker's answer has come, whatever is read was sent to us before it.
	if (s_barrier)
		return true;
	uint64_t taken;
	if (!s_counted || !taken_bytes(fd, &taken) || taken > s_boundary) {
		close_window();
		return false;
	}
	s_exhausted = taken == s_boundary;
	return true;
}

bool stale_window_after(int fd, bool slow, int32_t type, int64_t handled_us)
{
	if (s_exhausted)
		close_window();
	if (!slow)
		return false;
	close_window();
	if (fd < 0)
		return false;
	// A socket that keeps its byte counts to itself (qemu-user answers TCP_INFO with 4 bytes)
	// still gets the window: the broker's answer alone then ends it.
	uint64_t received = 0;
	s_counted = received_bytes(fd, &received);
	s_open = true;
	s_boundary = received;
	s_request_type = type;
	s_request_us = handled_us;
	return true;
}

void stale_window_barrier(int mid)
{
	if (!s_open)
		return;
	s_barrier = true;
	s_barrier_mid = mid;
}

void stale_window_barrier_reached(int mid)
{
	if (s_open && s_barrier && mid == s_barrier_mid)
		close_window();
}

void stale_drive_dropped()
{
	s_dropped++;
}

void stale_window_reset()
{
	close_window();
}
