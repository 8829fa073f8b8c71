// What the viewer knows of the simulated vehicle, and the events that tell the pages about it:
// the board's pins (from the board link), what the device reports (from the broker link), the
// simulated world and the simulated chips' inputs (from the world watcher). Every update is
// turned into one JSON event for all viewers under one lock, so a viewer that joins gets a
// snapshot and then exactly the events after it. Called from the link threads and the HTTP
// threads.
#pragma once

#include "viewer_hub.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace simviewer {

struct PinView {
	int pin = -1;
	std::string name;
	int mode = -1;		// -1 never set; 0 input, 1 output, 2 hardware PWM
	int level = 0;
	long range = 0;		// hardware PWM range
	long value = 0;		// hardware PWM value
	bool soft = false;	// a soft-PWM generator runs on it
	long soft_range = 0;
	long duty = 0;
};

struct WorldView {
	std::string wifi;	// the connected network, empty when none
	bool browser = false;	// the camera browser is open
	std::string url;	// the page it opened last
	bool playing = false;	// a clip is playing
	std::string clip;	// the clip playing, or the last one played
	bool operator==(const WorldView&) const = default;
};

struct Heartbeat {
	std::string ip, voltage, current, temperature, version;
};

class ViewerState {
public:
	explicit ViewerState(ViewerHub& hub) : hub_(hub) {}

	// The board link.
	void board_hello(long pid, const std::string& model);
	void board_pin(const PinView& pin);
	void board_ready();
	void board_change(int64_t us, const std::string& call, int pin, const std::string& name,
			  const std::vector<long>& args);
	void board_gone();

	// The broker link: heartbeats and turret angles of device id, and the link's own state.
	void heartbeat(const std::string& id, const Heartbeat& beat);
	void turret_angle(const std::string& id, double degrees);
	void broker(bool connected);

	// The world watcher.
	void world(const WorldView& world);
	void inputs(const std::map<std::string, double>& values);

	// A new viewer, its queue starting with the snapshot; none when the hub is full.
	std::shared_ptr<ViewerQueue> join();
	std::string snapshot_json() const;

private:
	void publish_locked(const std::string& json, bool keep);
	std::string snapshot_locked() const;
	std::string model_locked() const;

	ViewerHub& hub_;
	mutable std::mutex lock_;
	bool linked_ = false;
	long pid_ = 0;
	std::string model_;
	std::map<int, PinView> pins_;
	std::string device_id_;
	Heartbeat beat_;
	int64_t beat_ms_ = 0;		// wall-clock ms of the last heartbeat, 0 before one
	bool has_angle_ = false;
	double angle_ = 0;
	int64_t angle_ms_ = 0;
	bool broker_ = false;
	WorldView world_;
	std::map<std::string, double> inputs_;
	std::deque<std::string> recent_;	// the last events of the list, oldest first
};

std::string json_string(const std::string& text);
int64_t wall_ms();

} // namespace simviewer
