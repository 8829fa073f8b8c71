// The benchmarks' sender of drive commands: a libmosquitto client on its own network thread,
// with TCP_NODELAY, that publishes at QoS 0. Used by the benchmarks that drive a controller
// through the broker (side_by_side_bench, log_stall_bench).
#pragma once

#include <atomic>
#include <mosquitto.h>
#include <string>
#include <unistd.h>

namespace benchsupport {

struct Publisher {
	struct mosquitto* mosq = nullptr;
	std::atomic<bool> connected{false};
	explicit Publisher(int port)
	{
		mosq = mosquitto_new(nullptr, true, this);
		mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
		mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
		mosquitto_connect_callback_set(mosq, [](struct mosquitto*, void* self, int rc) {
			static_cast<Publisher*>(self)->connected = rc == 0;
		});
		mosquitto_connect(mosq, "127.0.0.1", port, 60);
		mosquitto_loop_start(mosq);
		for (int i = 0; i < 500 && !connected; i++)
			usleep(10000);
	}
	~Publisher()
	{
		mosquitto_disconnect(mosq);
		mosquitto_loop_stop(mosq, false);
		mosquitto_destroy(mosq);
	}
	Publisher(const Publisher&) = delete;
	Publisher& operator=(const Publisher&) = delete;
	void publish(const std::string& topic, const std::string& payload)
	{
		mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
	}
};

} // namespace benchsupport
