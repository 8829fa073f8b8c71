// Test fixtures for MQTT: a real mosquitto broker (Debian's /usr/sbin/mosquitto, not the system
// service) on a free loopback port with its own configuration and password file, and a small
// libmosquitto client that plays the app or the back-end.
//
// Usage:
//   testsupport::Broker broker;                       // user "vehicled", password "qorvu"
//   ScopedEnv port("VEHICLED_BROKER_PORT", std::to_string(broker.port()));
//   testsupport::MqttTestClient app(broker.port());   // same credentials by default
//   app.subscribe("#");
//   app.publish("app2dev/AB010100000001", R"({"head":{"message_type":9999},"body":{}})");
//   auto m = app.wait_message([](const MqttMessage& m) { return m.topic == "AB010100000001"; },
//                             std::chrono::seconds(5));
//   broker.stop(); broker.start();                    // same port, clients reconnect
//   broker.set_password("vehicled", "other");         // takes effect at the next start()
//   broker.wait_log("u'vehicled'", 5s);               // the broker's own log (all log types)
// The broker is killed by its pid when the fixture ends; its log is printed when a test failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago, picked at random below the kernel's
// ephemeral range (20000 to 32000), so that no outgoing connection is handed it meanwhile.
int free_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port);

class Broker {
public:
	// Starts at once. An empty user means anonymous access (no password file).
	explicit Broker(const std::string& user = "vehicled", const std::string& password = "qorvu");
	~Broker();
	Broker(const Broker&) = delete;
	Broker& operator=(const Broker&) = delete;

	int port() const { return port_; }
	const std::string& dir() const { return dir_; }
	bool running() const { return pid_ > 0; }

	// Stops the broker (SIGTERM, then SIGKILL after 5 s) and waits for its end.
	void stop();
	// Kills it with SIGKILL, as a crash does: its connections end without a goodbye.
	void kill_hard();
	// Starts it again on the same port with the current password file; waits until it listens.
	void start();
	// Replaces the password file with one user; used from the next start().
	void set_password(const std::string& user, const std::string& password);
	// Adds a user (or changes its password) beside those of the password file; used from the
	// next start().
	void add_user(const std::string& user, const std::string& password);
	// Lines added to the configuration (retain_available, an ACL, a TLS listener, ...); used
	// from the next start().
	void set_extra_config(const std::string& lines);

	// The broker's own log (connections, subscriptions, errors).
	std::string log() const;
	// Waits until the log holds text at least count times; true when it did.
	bool wait_log(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
	// How often text occurs in the log.
	int log_count(const std::string& text) const;

private:
	void write_config();
	std::string dir_;
	std::string user_;
	std::string extra_;
	int port_ = 0;
	pid_t pid_ = -1;
	int generation_ = 0;
};

struct MqttMessage {
	std::string topic;
	std::string payload;
};

// A libmosquitto client with its own network thread (MQTT 5, clean start). Every message on
// its subscriptions is kept until clear().
class MqttTestClient {
public:
	MqttTestClient(int port, const std::string& user = "vehicled", const std::string& password = "qorvu");
	~MqttTestClient();
	MqttTestClient(const MqttTestClient&) = delete;
	MqttTestClient& operator=(const MqttTestClient&) = delete;

	// Waits for the broker's acceptance (the library reconnects by itself after an outage).
	bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
	// Subscribes with QoS 0 and waits for the broker's acknowledgement.
	bool subscribe(const std::string& topic);
	// Publishes with QoS 0, no retain; true when the library took it.
	bool publish(const std::string& topic, const std::string& payload);
	// Publishes a retained message (QoS 1) and waits until the broker has acknowledged it.
	bool publish_retained(const std::string& topic, const std::string& payload);

	std::vector<MqttMessage> messages() const;
	std::vector<MqttMessage> messages(const std::string& topic) const;
	// The first kept message (oldest first) that satisfies pred, waiting up to timeout.
	std::optional<MqttMessage> wait_message(const std::function<bool(const MqttMessage&)>& pred,
						std::chrono::milliseconds timeout) const;
	// Waits until topic has received at least n messages; the count reached.
	size_t wait_count(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const;
	void clear();

private:
	static void on_connect(struct mosquitto*, void* self, int rc);
	static void on_disconnect(struct mosquitto*, void* self, int rc);
	static void on_subscribe(struct mosquitto*, void* self, int mid, int, const int*);
	static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg);
	static void on_publish(struct mosquitto*, void* self, int mid);

	struct mosquitto* client_ = nullptr;
	mutable std::mutex lock_;
	mutable std::condition_variable changed_;
	bool connected_ = false;
	std::vector<int> acked_;
	std::vector<int> published_;
	std::vector<std::string> topics_;
	std::vector<MqttMessage> messages_;
};

} // namespace testsupport
