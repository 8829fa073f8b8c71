// The simulated board's live link: when VEHICLED_SIM_VIEW_SOCKET names a Unix stream socket
// that a viewer listens on, the board connects to it and sends a snapshot of its pins, one text
// line each, together with a shared memory ring (a memfd passed with the snapshot); every call
// that changes a pin or channel then adds its line to the ring. A change costs the board a
// copy into memory, no system call, and the board never waits for the viewer: the ring is
// overwritten round and round, and a viewer that fell a whole ring behind sees it from the
// write position and leaves, to be linked again with a fresh snapshot. The board looks at the
// socket every 500 ms (from within its own calls) to find a viewer gone or to connect to a new
// one. Socket and memfd are close-on-exec, so the controller's children hold neither. The
// board's side is called under its lock; the reading helpers below are the viewer's.
//
// Lines, each ended by "\n" (wall-clock microseconds, pin names from sim_wiring.h):
//   hello <pid> <model or ->                       first line of the snapshot (on the socket)
//   pin <pin> <name> <mode> <level> <pwm range> <pwm value> <soft 0|1> <soft range> <soft duty>
//   ready                                          end of the snapshot
//   c <us> <call> <pin> <name> <args...>           one change, in the ring, e.g.
//                                                  "c 1766325600123456 pwmWrite 21 throttle 80"
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace simboard {

// The shared ring: the write position counts every byte ever written; byte n lives at
// data[n % LIVE_RING_BYTES].
constexpr uint64_t LIVE_RING_BYTES = 1 << 20;
struct LiveRing {
	std::atomic<uint64_t> written;
	char pad[56];
	char data[LIVE_RING_BYTES];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring's position is shared between processes");

class LiveLink {
public:
	~LiveLink() { close(); }
	// An empty path switches the link off.
	void configure(const std::string& path);
	bool enabled() const { return !path_.empty(); }
	bool connected() const { return fd_ >= 0; }
	// Every 500 ms: connects when not connected and sends the snapshot that make_snapshot
	// builds, or finds that the viewer has gone.
	void poll(const std::function<std::string()>& make_snapshot);
	// Adds text to the ring.
	void send(const char* text, size_t len);
	void close();
	// Connections made and connections found gone.
	long connects() const { return connects_; }
	long drops() const { return drops_; }

private:
	void drop();
	std::string path_;
	int fd_ = -1;
	LiveRing* ring_ = nullptr;
	int64_t next_try_ns_ = 0;
	long connects_ = 0;
	long drops_ = 0;
};

// Wall-clock microseconds since the epoch, the time stamp of the live link's lines.
int64_t wall_us();

// The viewer's side: reads what the socket brings, taking the ring's memfd when it comes along
// (ring_fd is set then); the bytes read, 0 at the end, -1 on an error.
inline long live_receive(int sock, char* buf, size_t len, int& ring_fd)
{
	iovec iov{buf, len};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
	for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); n >= 0 && cm; cm = CMSG_NXTHDR(&msg, cm)) {
		if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == CMSG_LEN(sizeof(int))) {
			int fd;
			std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
			if (ring_fd >= 0)
				::close(ring_fd);
			ring_fd = fd;
		}
	}
	return n;
}

// Moves the ring's bytes from position *taken up to its write position into out. False when
// the board has written over bytes not yet taken (the reader fell a whole ring behind).
inline bool live_ring_take(const LiveRing* ring, uint64_t* taken, std::string& out)
{
	uint64_t end = ring->written.load(std::memory_order_acquire);
	if (end - *taken > LIVE_RING_BYTES)
		return false;
	for (uint64_t at = *taken; at < end;) {
		uint64_t offset = at % LIVE_RING_BYTES;
		uint64_t n = std::min(end - at, LIVE_RING_BYTES - offset);
		out.append(ring->data + offset, n);
		at += n;
	}
	// Bytes the board overwrote while they were copied are no good either.
	if (ring->written.load(std::memory_order_acquire) - *taken > LIVE_RING_BYTES)
		return false;
	*taken = end;
	return true;
}

} // namespace simboard
