// The MQTT client: creation, connection, the rebuild loop of worker 3 and publishing.
#include "messaging/mqtt_client.h"

#include "core/delay.h"
#include "core/json_arena.h"
#include "core/json_util.h"
#include "core/log_cut.h"
#include "core/monotonic_clock.h"
#include "core/report.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "messaging/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <random>
#include <string>

std::atomic<struct mosquitto*> mosq{nullptr};
std::atomic<int32_t> g_mqtt_grc{0};

namespace {

constexpr int PRESENCE_QOS = 1;           // the broker acknowledges what it keeps for the app
constexpr int RECONNECT_DELAY_MIN_S = 2;   // the library's reconnect delay, and our rebuild pause
constexpr int RECONNECT_DELAY_MAX_S = 10;
// The largest packet the broker may send us, announced in CONNECT: a message of
// MQTT_MESSAGE_MAX bytes with room for its fixed header, topic and properties.
constexpr int PACKET_HEADROOM = 1024;

// Publishers hold it around their publish, worker 3 around destroy-and-clear, so that no
// publish ever runs on a destroyed client.
std::mutex s_client_lock;

// True from the broker's acceptance to the loss of the connection. A publish outside that span
// would be lost anyway; made while the library is connecting, it could also reach the broker
// before CONNECT, which the broker answers by dropping the connection as a protocol error.
std::atomic<bool> s_link_up{false};

// Received messages still to be acknowledged at once since the last publish (on_message).
constexpr int QUICKACKS_AFTER_SEND = 2;
std::atomic<int> s_quickacks{QUICKACKS_AFTER_SEND};

// Pause before the next rebuild after a failed attempt: 2 s doubling to 10 s, back to 2 s
// once the broker has accepted a connection. Worker 3 only.
int s_retry_delay_s = RECONNECT_DELAY_MIN_S;
bool s_accepted = false;                  // the broker accepted the current client's connection

// Presence: "dev2app/<id>/state" holds the retained text "online" while the link is up; the
// broker publishes the will "offline" there when the link dies, and a clean stop says so.
std::string s_state_topic;                // built with each client, from the settled topics
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// For the operator's log: a link that was up and went down ("lost") and its return
// ("regained"), and the broker's reason when it refused the login. Worker 3 only.
bool s_link_lost = false;
int s_refused_reason = 0;

// Test seam state: stop request and end of the thread.
std::atomic<bool> s_stop{false};
std::mutex s_done_lock;
std::condition_variable s_done_cv;
bool s_done = false;
std::atomic<mqtt_client_factory_fn> s_client_factory{nullptr}; // test seam: null uses mosquitto_new

// A broker that restarts drops every vehicle at the same instant, and fixed pauses would bring
// them all back at the same instants too: each pause, the reconnection's (2, 8, 10 s) and the
// rebuild's (2, 4, 8, 10 s), gets a random share of up to 2 s on top, never past the 10 s
// bound, so that the attempts of a fleet spread out and stay spread.
constexpr int RECONNECT_JITTER_MS = 2000;

void retry_pause()
{
	if (s_stop.load(std::memory_order_relaxed))
		return;
	delay_ms(std::min(s_retry_delay_s * 1000 + reconnect_jitter_ms(), RECONNECT_DELAY_MAX_S * 1000));
	s_retry_delay_s = std::min(s_retry_delay_s * 2, RECONNECT_DELAY_MAX_S);
}

std::string broker_address()
{
	const Settings& s = settings();
	return s.broker_host + ":" + std::to_string(s.broker_port);
}

// The library's texts end in a full stop; inside parentheses they read better without.
std::string reason_text(const char* text)
{
	std::string out = text ? text : "unknown";
	while (!out.empty() && (out.back() == '.' || out.back() == ' '))
		out.pop_back();
	return out;
}

void publish_presence(struct mosquitto* client, const char* state)
{
	mosquitto_publish(client, nullptr, s_state_topic.c_str(), static_cast<int>(std::strlen(state)), state,
			  PRESENCE_QOS, true);
}

// Worker 3's own network loop, in the place of the library's mosquitto_loop_forever (same
// reconnection delays, same errors that end it). The library's loop also waits on a pipe that
// every publish writes to, so each report from another thread woke worker 3 to send it: the
// tank's angle reports alone, 17 a second. Here other threads send their packets themselves
// and worker 3 waits only on the socket and on s_wake, which is written when a packet is left
// over (a full socket) or the test seam stops the thread. The library's pipe is left unread;
// once full its writes fail at once, which the library ignores.
//
// Every call that may close the socket (read, write, keep-alive, reconnect) runs under
// s_client_lock, which publishers hold around their write, so no publish ever writes to a
// closed (or reused) descriptor. Publishes made on worker 3 itself, from the callbacks inside
// those calls, run under that lock already (t_network_thread) and are only queued by the
// library; the loop sends them when the callback is done.
constexpr int POLL_TIMEOUT_MS = 5000;   // keep-alive checks; the keep-alive is 60 s
constexpr int READS_PER_WAKE = 16;      // packets read before polling again
constexpr int64_t BUSY_WAIT_NS = 20000; // a wait this short found the socket readable already

thread_local bool t_network_thread = false;
thread_local uint64_t t_messages = 0;    // messages handled on this thread (on_message)
int s_wake = -1;                        // eventfd, made once

void wake_network_thread()
{
	if (s_wake < 0)
		return;
	uint64_t one = 1;
	ssize_t unused = write(s_wake, &one, sizeof one);
	(void)unused;
}

// Waits for the socket or a wake-up; false on a wake-up that asks to stop.
void wait_for(int fd, bool want_write, int timeout_ms)
{
	struct pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {s_wake, POLLIN, 0}};
	int n = poll(fd >= 0 ? fds : fds + 1, fd >= 0 ? 2 : 1, timeout_ms);
	if (n > 0 && (fds[1].revents & POLLIN)) {
		uint64_t count;
		ssize_t unused = read(s_wake, &count, sizeof count);
		(void)unused;
	}
}

// Serves the connection until it fails; the library's result.
int serve(struct mosquitto* client)
{
	for (;;) {
		if (s_stop.load(std::memory_order_relaxed))
			return MOSQ_ERR_SUCCESS;
		int fd = mosquitto_socket(client);
		if (fd < 0)
			return MOSQ_ERR_NO_CONN;
		int64_t before = monotonic_ns();
		wait_for(fd, mosquitto_want_write(client), POLL_TIMEOUT_MS);
		const bool busy = monotonic_ns() - before < BUSY_WAIT_NS;
		std::lock_guard<std::mutex> guard(s_client_lock);
		if (mosquitto_socket(client) < 0)
			return MOSQ_ERR_NO_CONN;
		// The library reads one packet per call. After a real sleep one packet is the rule,
		// and reading on would only find the socket empty; when the wait found it readable
		// already, commands are coming back to back and are read straight on, until one
		// read finds nothing (no message handled) or READS_PER_WAKE, instead of a poll each.
		int rc = MOSQ_ERR_SUCCESS;
		for (int k = 0; k < (busy ? READS_PER_WAKE : 1) && rc == MOSQ_ERR_SUCCESS; k++) {
			uint64_t handled = t_messages;
			rc = mosquitto_loop_read(client, 1);
			if (t_messages == handled)
				break;
		}
		if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client))
			rc = mosquitto_loop_write(client, READS_PER_WAKE);
		if (rc == MOSQ_ERR_SUCCESS)
			rc = mosquitto_loop_misc(client);
		if (rc != MOSQ_ERR_SUCCESS)
			return rc;
	}
}

// What the library's loop gives up on rather than reconnecting.
bool loop_fatal(int rc)
{
	switch (rc) {
	case MOSQ_ERR_NOMEM:
	case MOSQ_ERR_PROTOCOL:
	case MOSQ_ERR_INVAL:
	case MOSQ_ERR_NOT_FOUND:
	case MOSQ_ERR_TLS:
	case MOSQ_ERR_PAYLOAD_SIZE:
	case MOSQ_ERR_NOT_SUPPORTED:
	case MOSQ_ERR_AUTH:
	case MOSQ_ERR_ACL_DENIED:
	case MOSQ_ERR_UNKNOWN:
	case MOSQ_ERR_EAI:
	case MOSQ_ERR_PROXY:
		return true;
	default:
		return errno == EPROTO;
	}
}

int network_loop(struct mosquitto* client)
{
	t_network_thread = true;
	if (s_wake < 0)
		s_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	unsigned reconnects = 0;
	for (;;) {
		int rc = serve(client);
		if (s_stop.load(std::memory_order_relaxed) || loop_fatal(rc))
			return rc;
		// The library's reconnection: its delay, growing with the square of the attempts
		// (exponential back-off set by mqtt_create) up to its maximum, as long as it fails.
		do {
			int pause_ms = mqtt_reconnect_pause_ms(reconnects, reconnect_jitter_ms());
			reconnects = std::min(reconnects + 1, 16u); // the pause is at its maximum long before
			auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms);
			while (!s_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
				auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
				wait_for(-1, false, static_cast<int>(left.count()) + 1);
			}
			if (s_stop.load(std::memory_order_relaxed))
				return rc;
			std::lock_guard<std::mutex> guard(s_client_lock);
			rc = mosquitto_reconnect(client);
		} while (rc != MOSQ_ERR_SUCCESS);
		reconnects = 0;
	}
}

void* thread_finish()
{
	struct mosquitto* client = mosq.load(std::memory_order_relaxed);
	if (client)
		mqtt_clean(client);
	{
		std::lock_guard<std::mutex> guard(s_done_lock);
		s_done = true;
	}
	s_done_cv.notify_all();
	return nullptr;
}

} // namespace

int mqtt_reconnect_pause_ms(unsigned reconnects, int jitter_ms)
{
	unsigned delay = RECONNECT_DELAY_MAX_S;
	if (reconnects < 16)	// past that the square is far beyond the maximum anyway
		delay = std::min<unsigned>(RECONNECT_DELAY_MIN_S * (reconnects + 1) * (reconnects + 1), delay);
	// With its random share, within the maximum: see RECONNECT_JITTER_MS.
	return std::min(static_cast<int>(delay) * 1000 + jitter_ms, RECONNECT_DELAY_MAX_S * 1000);
}

void mqtt_set_client_factory(mqtt_client_factory_fn factory)
{
	s_client_factory.store(factory, std::memory_order_relaxed);
}

int mqtt_init()
{
	mosquitto_lib_init();
	mqtt_client_factory_fn factory = s_client_factory.load(std::memory_order_relaxed);
	struct mosquitto* client = factory ? factory() : mosquitto_new(nullptr, true, nullptr);
	if (!client) {
		my_zlog_fatal("Failed to create Mosquitto client");
		return -1;
	}
	mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	// Replies and reports are small: without Nagle's algorithm none waits for an ACK.
	mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
	// Not threaded: a publish from another thread writes its packet itself (under
	// s_client_lock), so a report wakes no network thread (network_loop below).
	std::lock_guard<std::mutex> guard(s_client_lock);
	mosq.store(client, std::memory_order_relaxed);
	return 0;
}

int mqtt_create(struct mosquitto* client)
{
	const Settings& s = settings();
	s_link_up.store(false, std::memory_order_relaxed);
	s_refused_reason = 0;
	{
		// Taken from the topics at every new client, not once per process, so that it always
		// names the identity whose commands this client subscribes to. Under the lock that
		// a clean stop holds while it publishes on it.
		std::lock_guard<std::mutex> guard(s_client_lock);
		s_state_topic = std::string(mqtt_topic_dev2app_number()) + "/state";
	}
	// Kept by the library for every reconnection of this client; the broker sends it when the
	// socket closes without a DISCONNECT, or after one and a half keep-alives of silence.
	mosquitto_will_set(client, s_state_topic.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE,
			   PRESENCE_QOS, true);
	mosquitto_reconnect_delay_set(client, RECONNECT_DELAY_MIN_S, RECONNECT_DELAY_MAX_S, true);
	mosquitto_connect_callback_set(client, on_connect);
	mosquitto_disconnect_callback_set(client, on_disconnect);
	mosquitto_message_callback_set(client, on_message);
	mosquitto_username_pw_set(client, s.broker_user.empty() ? nullptr : s.broker_user.c_str(),
				  s.broker_password.c_str());
	// Without the announced bound the broker forwards anything up to its own limit (256 MB
	// by default), and the library reads a packet whole before it hands it over.
	mosquitto_property* props = nullptr;
	mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
				     static_cast<uint32_t>(MQTT_MESSAGE_MAX + PACKET_HEADROOM));
	int rc = mosquitto_connect_bind_v5(client, s.broker_host.c_str(), s.broker_port, s.mqtt_keepalive_s,
					   nullptr, props);
	mosquitto_property_free_all(&props);
	if (rc != MOSQ_ERR_SUCCESS) {
		my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
		return rc;
	}
	return 0;
}

int mqtt_cycle(struct mosquitto* client)
{
	int rc = network_loop(client);
	// The loop may end on a link that the library never reported down.
	if (s_link_up.exchange(false, std::memory_order_relaxed) && !s_stop.load(std::memory_order_relaxed)) {
		s_link_lost = true;
		my_zlog_warn("MQTT link lost: %s (%s)", broker_address().c_str(),
			     reason_text(mosquitto_strerror(rc)).c_str());
	}
	if (rc != MOSQ_ERR_SUCCESS && s_refused_reason != 0)
		// The loop gives up on a refused login with a bare protocol error: say what it was.
		my_zlog_warn("MQTT login refused by the broker: reason %d (%s)", s_refused_reason,
			     mosquitto_reason_string(s_refused_reason));
	else if (rc != MOSQ_ERR_SUCCESS)
		my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
	return rc;
}

void mqtt_clean(struct mosquitto* client)
{
	{
		std::lock_guard<std::mutex> guard(s_client_lock);
		s_link_up.store(false, std::memory_order_relaxed);
		if (client)
			mosquitto_destroy(client);
		struct mosquitto* expected = client;
		mosq.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
	}
	mosquitto_lib_cleanup();
	my_zlog_notice("清理成功");
}

void on_connect(struct mosquitto* client, void*, int result)
{
	if (result != 0) {
		std::fprintf(stderr, "Connection failed with code %d\n", result);
		my_zlog_fatal("Connection failed");
		s_refused_reason = result;
		return;
	}
	s_accepted = true;
	s_retry_delay_s = RECONNECT_DELAY_MIN_S;
	s_link_up.store(true, std::memory_order_relaxed);
	my_zlog_debug("Connected to broker");
	if (s_link_lost) {
		s_link_lost = false;
		my_zlog_info("MQTT link regained: %s", broker_address().c_str());
	}
	mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
	mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
	// After the subscriptions, so that whoever sees "online" reaches the command topics.
	publish_presence(client, ONLINE);
	s_quickacks.store(QUICKACKS_AFTER_SEND, std::memory_order_relaxed);
}

void on_disconnect(struct mosquitto*, void*, int reason)
{
	bool was_up = s_link_up.exchange(false, std::memory_order_relaxed);
	if (was_up && !s_stop.load(std::memory_order_relaxed)) {
		s_link_lost = true;
		my_zlog_warn("MQTT link lost: %s (%s)", broker_address().c_str(),
			     reason_text(mosquitto_strerror(reason)).c_str());
	}
}

int reconnect_jitter_ms()
{
	// Seeded per process from the system's entropy: vehicles started together by one power-up
	// would share a seed taken from the clock.
	static std::minstd_rand rng(std::random_device{}());
	return std::uniform_int_distribution<int>(0, RECONNECT_JITTER_MS - 1)(rng);
}

// The payload is parsed in place, so a drive command is never copied; the topic is not looked
// at. The text ends at the payload's first NUL byte, as a C string copy of it would: given the
// whole length, the parser would skip a NUL as white space and act on what follows it.
void on_message(struct mosquitto* client, void*, const struct mosquitto_message* message)
{
	t_messages++;
	// The records of this message (a drive command makes ten) go out with one write when
	// its handling ends, after the PWM write.
	MylogGather gather;
	// Acknowledge at once after a send. Once we have sent something, Linux delays its ACKs
	// (interactive mode), and a broker that does not set TCP_NODELAY then holds the next
	// command until the delayed ACK arrives: a 40 ms stall after every heartbeat. The flag
	// leaves that mode until we send again, so it is set on the two messages after each
	// publish (the second for a report that left the socket only after the first message was
	// read), not on every one: each set sends an ACK of its own, a packet per command.
	int fd = client && s_quickacks.load(std::memory_order_relaxed) > 0 ? mosquitto_socket(client) : -1;
	if (fd >= 0) {
		s_quickacks.fetch_sub(1, std::memory_order_relaxed);
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
	}
	if (!message || !message->payload || message->payloadlen <= 0)
		return;
	std::size_t len = static_cast<std::size_t>(message->payloadlen);
	if (len > MQTT_MESSAGE_MAX) {
		// A broker that ignores the announced bound: the size is logged, never the content.
		const char* topic = message->topic ? message->topic : "";
		my_zlog_warn("message of %zu bytes on %.*s dropped: larger than %zu bytes", len,
			     log_cut(topic), topic, MQTT_MESSAGE_MAX);
		return;
	}
	const char* text = static_cast<const char*>(message->payload);
	len = strnlen(text, len);
	if (len == 0)
		return;
	JsonArenaDoc doc(text, len);
	if (!doc.get())
		return;
	if (device_message_receive(doc.get(), message->topic) == 0)
		my_zlog_debug("进入设备接收mqtt");
}

void* thread_mqtt_reconnect(void*)
{
	if (mqtt_init() != 0) {
		my_zlog_fatal("mqtt_init failed");
		return thread_finish();
	}
	s_retry_delay_s = RECONNECT_DELAY_MIN_S;
	while (!s_stop.load(std::memory_order_relaxed)) {
		if (!mosq.load(std::memory_order_relaxed)) {
			mqtt_init();
			if (!mosq.load(std::memory_order_relaxed)) {
				mqtt_clean(nullptr);
				my_zlog_error("Failed to create mosquitto client");
				retry_pause();
				continue;
			}
		}
		struct mosquitto* client = mosq.load(std::memory_order_relaxed);
		s_accepted = false;
		int rc = mqtt_create(client);
		g_mqtt_grc.store(rc, std::memory_order_relaxed);
		if (rc != 0) {
			mqtt_clean(client);
			retry_pause();
			continue;
		}
		rc = mqtt_cycle(client);
		g_mqtt_grc.store(rc, std::memory_order_relaxed);
		if (rc != 0)
			mqtt_clean(client);
		my_zlog_warn("mqtt disconnected ...");
		// A broker that refuses the login ends the loop without ever accepting: pause as
		// after a failed connect. After an accepted session the rebuild follows at once.
		if (!s_accepted)
			retry_pause();
	}
	return thread_finish();
}

bool mqtt_link_up()
{
	return s_link_up.load(std::memory_order_relaxed);
}

void mqtt_publish_text(const char* topic, const char* text, std::size_t len)
{
	if (!topic || !text || len > static_cast<std::size_t>(INT_MAX))
		return;
	// Dropped at once while the link is down, without waiting for worker 3's lock, which a
	// reconnect holds for the length of its connect.
	if (!s_link_up.load(std::memory_order_relaxed))
		return;
	// On worker 3 the lock is held already (network_loop).
	std::unique_lock<std::mutex> guard(s_client_lock, std::defer_lock);
	if (!t_network_thread)
		guard.lock();
	struct mosquitto* client = mosq.load(std::memory_order_relaxed);
	if (!client || !s_link_up.load(std::memory_order_relaxed))
		return;
	mosquitto_publish(client, nullptr, topic, static_cast<int>(len), text, 0, false);
	s_quickacks.store(QUICKACKS_AFTER_SEND, std::memory_order_relaxed);
	// A packet the socket did not take whole is left to worker 3.
	if (!t_network_thread && mosquitto_want_write(client))
		wake_network_thread();
}

void mqtt_publish_json(const char* topic, const cJSON* doc, bool formatted)
{
	if (!doc)
		return;
	JsonText text(formatted ? cJSON_Print(doc) : cJSON_PrintUnformatted(doc));
	if (!text)
		return;
	mqtt_publish_text(topic, text.get(), std::strlen(text.get()));
}

void mqtt_report_port_install()
{
	report_port_install(report_port{mqtt_publish_text, mqtt_publish_json, mqtt_publish_report});
}

void mqtt_publish_report(cJSON* doc, int32_t message_type)
{
	cJSON* head = cJSON_AddObjectToObject(doc, "head");
	if (!head || !cJSON_AddNumberToObject(head, "message_type", message_type))
		return;
	JsonText text(cJSON_PrintUnformatted(doc));
	if (!text)
		return;
	my_zlog_debug("%s", text.get());
	mqtt_publish_text(mqtt_topic_pure_number(), text.get(), std::strlen(text.get()));
}

bool mqtt_reconnect_stop(std::chrono::milliseconds timeout)
{
	s_stop.store(true, std::memory_order_relaxed);
	{
		// A clean stop says "offline" itself: a DISCONNECT makes the broker drop the will.
		std::lock_guard<std::mutex> guard(s_client_lock);
		struct mosquitto* client = mosq.load(std::memory_order_relaxed);
		if (client && s_link_up.load(std::memory_order_relaxed))
			publish_presence(client, OFFLINE);
	}
	auto end = std::chrono::steady_clock::now() + timeout;
	std::unique_lock<std::mutex> done(s_done_lock);
	while (!s_done) {
		{
			// Repeated: a disconnect that lands before a connect is undone by it.
			std::lock_guard<std::mutex> guard(s_client_lock);
			struct mosquitto* client = mosq.load(std::memory_order_relaxed);
			if (client)
				mosquitto_disconnect(client);
			wake_network_thread();
		}
		if (std::chrono::steady_clock::now() >= end)
			return false;
		s_done_cv.wait_for(done, std::chrono::milliseconds(20));
	}
	s_done = false;
	s_stop.store(false, std::memory_order_relaxed);
	return true;
}
