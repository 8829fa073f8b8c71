// vehiclectl's one MQTT session with the broker: connect and log in (MQTT 5), subscribe, publish,
// and a queue of the messages received that the command's thread waits on. libmosquitto's own
// thread runs the network loop and fills the queue; the command's thread only reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace vctl {

struct BrokerOptions {
	std::string host;
	int port = 1883;
	std::string user;       // empty: no user name sent
	std::string password;   // secret: never printed
	// TLS, on when a CA is given: the broker's certificate checked against it (a file or a
	// directory of hashed certificates) and its name against host, TLS 1.2 or later.
	std::string tls_ca;
	std::string tls_cert;   // client certificate for brokers that require one
	std::string tls_key;    // its key: a file others can read is refused
};

// Largest packet the broker may send us (the MQTT 5 maximum packet size of our CONNECT): a
// device's largest message, a Wi-Fi list, is a few kilobytes.
constexpr int MAX_PACKET_BYTES = 1 << 20;

struct Message {
	std::string topic;
	std::string payload;
	bool retained = false;
};

class Link {
public:
	Link();
	~Link();
	Link(const Link&) = delete;
	Link& operator=(const Link&) = delete;

	// Connects and waits for the broker's acceptance. Empty on success, else a one-line
	// error for the user ("cannot reach the broker at ...", "the broker refused the login ...").
	std::string open(const BrokerOptions& options, std::chrono::milliseconds timeout);
	// Subscribes (QoS 0) and waits for the acknowledgement; again after every reconnection.
	bool subscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout);
	// Ends the subscriptions, waits for the acknowledgement and drops what they brought.
	bool unsubscribe(const std::vector<std::string>& topics, std::chrono::milliseconds timeout);
	// QoS 0, no retain. False when the library refused it (no connection).
	bool publish(const std::string& topic, const std::string& payload);
	// Waits until every publish made so far has left for the socket, or timeout passes.
	bool flush(std::chrono::milliseconds timeout);
	// Next received message, waiting until deadline; empty on timeout or when woken.
	std::optional<Message> next(std::chrono::steady_clock::time_point deadline);
	// Wakes a waiting next() (from a signal-watching thread or a timer).
	void wake();
	// True while the broker link is up; lost_reason() tells why it went down.
	bool connected() const;
	std::string lost_reason() const;
	// Counts link losses and regains, so that long-running commands can tell the user.
	int generation() const;
	void close();

private:
	static void on_connect(struct mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
	static void on_disconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*);
	static void on_subscribe(struct mosquitto*, void* self, int mid, int count, const int* granted,
				 const mosquitto_property*);
	static void on_unsubscribe(struct mosquitto*, void* self, int mid, const mosquitto_property*);
	static void on_publish(struct mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
	static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg,
			       const mosquitto_property*);
	static void on_log(struct mosquitto*, void* self, int level, const char* text);
	std::string tls_setup(const BrokerOptions& options);

	struct mosquitto* client_ = nullptr;
	bool loop_started_ = false;
	mutable std::mutex lock_;
	std::condition_variable changed_;
	bool connected_ = false;
	bool answered_ = false;        // the broker answered the CONNECT (accepted or refused)
	int refused_code_ = 0;         // MQTT 5 reason code of a refusal
	int generation_ = 0;
	std::string lost_;
	std::string tls_error_;        // the library's last OpenSSL error line, for the user
	std::vector<std::string> topics_;
	std::vector<int> acked_;
	long sent_ = 0;                // publishes handed to the library
	long written_ = 0;             // of them, written to the socket
	bool woken_ = false;
	std::deque<Message> queue_;
};

} // namespace vctl
