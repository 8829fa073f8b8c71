// The viewer's end of the simulated board's live link (platform/gpio/sim_live.h): a Unix
// stream socket that the board connects to (VEHICLED_SIM_VIEW_SOCKET), bringing a snapshot and
// the shared ring that the board's changes go to. One board at a time; a new connection (a
// restarted controller) replaces the old one. One thread reads the socket and the ring and
// hands the lines to the viewer's state, which never waits; lines that come on the socket
// after the snapshot are taken too.
#pragma once

#include "viewer_state.h"

#include <atomic>
#include <string>
#include <thread>

namespace simviewer {

class BoardLink {
public:
	explicit BoardLink(ViewerState& state) : state_(state) {}
	~BoardLink() { stop(); }
	// Listens at path (an old socket file there is replaced); false with errno on failure.
	bool start(const std::string& path);
	void stop();
	// Lines taken from boards so far.
	long lines() const { return lines_.load(std::memory_order_relaxed); }

	// Hands one line of the board to state; false for a line that is not the board's.
	static bool apply_line(ViewerState& state, const std::string& line);

private:
	void run();
	ViewerState& state_;
	std::string path_;
	int listen_fd_ = -1;
	int wake_fd_ = -1;
	std::thread thread_;
	std::atomic<long> lines_{0};
};

} // namespace simviewer
