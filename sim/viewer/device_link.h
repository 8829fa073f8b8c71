// The viewer's link to the broker: what the device reports about itself. Subscribes to the
// heartbeats ("dev2app/<id>", message type 1) and the tank's turret angles ("dev_rtinfo/<id>")
// of any device on the simulation's broker, on a network thread of its own, and hands them to
// the viewer's state. Reconnects by itself.
#pragma once

#include "viewer_state.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace simviewer {

struct BrokerSettings {
	std::string host = "127.0.0.1";
	int port = 0;		// 0: no broker link
	std::string user;
	std::string password;
};

class DeviceLink {
public:
	explicit DeviceLink(ViewerState& state) : state_(state) {}
	~DeviceLink() { stop(); }
	bool start(const BrokerSettings& settings);
	void stop();

	// Hands one received message to state; false when it is not a report the viewer shows.
	static bool apply_message(ViewerState& state, const std::string& topic, const std::string& payload);

private:
	void run(const BrokerSettings& settings);
	static void on_connect(struct mosquitto*, void* self, int rc);
	static void on_disconnect(struct mosquitto*, void* self, int rc);
	static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg);
	ViewerState& state_;
	struct mosquitto* client_ = nullptr;
	std::mutex lock_;
	std::condition_variable wake_;
	bool stopping_ = false;
	std::thread thread_;
};

} // namespace simviewer
