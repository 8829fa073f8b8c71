// The simulation viewer: serves one live page of the simulated vehicle on a loopback port,
// fed by the board link (pins), the broker link (what the device reports) and the world
// watcher (Wi-Fi, browser, clip, inputs), and takes the page's changes of the simulated
// chips' inputs. Routes: "/" with its script and style, "/events" (Server-Sent Events: a
// snapshot, then every change), "/state" (the snapshot as JSON), POST "/inputs".
// Connections are bounded (ConnectionPool, max_connections), so are event streams
// (max_viewers), and idle or slow clients are timed out: the page and its controls answer
// while a hundred streams are asked for and slow clients hang on. start() returns once the
// server listens; stop() ends every thread it started.
#pragma once

#include "board_link.h"
#include "device_link.h"
#include "sim_world.h"
#include "viewer_hub.h"
#include "viewer_state.h"

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace simviewer {

struct ViewerOptions {
	std::string host = "127.0.0.1";	// loopback only
	int port = 18880;		// 0: any free port
	std::string www_dir;		// index.html, viewer.js, viewer.css
	std::string board_socket;	// VEHICLED_SIM_VIEW_SOCKET
	std::string state_dir;		// VEHICLED_SIM_DIR
	std::string inputs_path;	// VEHICLED_SIM_INPUTS
	BrokerSettings broker;
	size_t max_viewers = 16;	// open event streams; one more is answered 503 at once
	size_t queue_bound = 1 << 20;	// bytes of events a viewer may have outstanding
	int write_timeout_s = 2;	// a viewer that takes nothing for this long is disconnected
	// Connections served at once (streams, requests, slow clients); one more is answered 503
	// at once. Far above what pages open, so that only a flood meets it.
	size_t max_connections = 64;
	// A client that sends nothing of its request for this long is disconnected, and a page's
	// connection between requests is closed after it: neither holds a thread for long.
	int read_timeout_s = 2;
	int keep_alive_s = 2;
};

class Viewer {
public:
	explicit Viewer(ViewerOptions options);
	~Viewer();
	// False with a reason in error() when a part cannot start.
	bool start();
	void stop();
	int port() const { return port_; }
	const std::string& error() const { return error_; }
	ViewerHub& hub() { return hub_; }
	ViewerState& state() { return state_; }
	const BoardLink& board() const { return board_; }

private:
	void routes();
	ViewerOptions options_;
	ViewerHub hub_;
	ViewerState state_;
	BoardLink board_;
	DeviceLink device_;
	WorldWatcher world_;
	std::unique_ptr<httplib::Server> server_;
	std::thread server_thread_;
	std::string index_, script_, style_;
	int port_ = 0;
	std::string error_;
};

} // namespace simviewer
