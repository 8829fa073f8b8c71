// The simulated board's live link: when VEHICLED_SIM_VIEW_SOCKET names a Unix stream socket
// that a viewer listens on, the board connects to it and sends, one text line each, a snapshot
// of its pins and then every call that changes a pin or channel. The board never waits for
// the viewer: every write is non-blocking, and a viewer that has not taken what was sent
// (a full socket) or has gone away is disconnected (a quiet link is looked at every 500 ms);
// the board tries again at most every 500 ms, from within its own calls, and starts again with
// a fresh snapshot. The socket is
// close-on-exec, so the controller's children never hold it. Called under the board's lock.
//
// Lines, each ended by "\n" (wall-clock microseconds, pin names from sim_wiring.h):
//   hello <pid> <model or ->                       first line after connecting
//   pin <pin> <name> <mode> <level> <pwm range> <pwm value> <soft 0|1> <soft range> <soft duty>
//   ready                                          end of the snapshot
//   c <us> <call> <pin> <name> <args...>           one change, e.g. "c 1766325600123456 pwmWrite 21 throttle 80"
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace simboard {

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
	// Sends text whole or drops the connection.
	void send(const std::string& text);
	void close();
	// Connections made and connections dropped because the viewer fell behind or left.
	long connects() const { return connects_; }
	long drops() const { return drops_; }

private:
	void drop();
	std::string path_;
	int fd_ = -1;
	int64_t next_try_ns_ = 0;
	long connects_ = 0;
	long drops_ = 0;
};

// Wall-clock microseconds since the epoch, the time stamp of the live link's lines.
int64_t wall_us();

} // namespace simboard
