// The MQTT client: creation, connection, the rebuild loop of worker 3 and publishing.
#include "messaging/mqtt_client.h"

#include "core/command.h"
#include "core/delay.h"
#include "core/json_arena.h"
#include "core/json_util.h"
#include "core/log_cut.h"
#include "core/monotonic_clock.h"
#include "core/progress.h"
#include "core/report.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "messaging/connack_watch.h"
#include "messaging/dispatch.h"
#include "messaging/mqtt_credentials.h"
#include "messaging/stale_drive.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>

std::atomic<struct mosquitto*> mosq{nullptr};
std::atomic<int32_t> g_mqtt_grc{0};

namespace {

constexpr int RECONNECT_DELAY_MIN_S = 2;   // the library's reconnect delay, exponential
constexpr int RECONNECT_DELAY_MAX_S = 10;
constexpr int PRESENCE_QOS = 1;           // the broker acknowledges what it keeps for the app
// Room for the fixed header, topic and properties beside a message of MQTT_MESSAGE_MAX bytes
// when a maximum packet size is announced.
constexpr int PACKET_HEADROOM = 1024;

// Publishers hold it around their publish, worker 3 around destroy-and-clear, so that no
// publish ever runs on a destroyed client.
std::mutex s_client_lock;

// True from the broker's acceptance to the loss of the connection. A publish outside that span
// would be lost anyway; made while the library is connecting, it could reach the broker ahead
// of the session it belongs to.
std::atomic<bool> s_link_up{false};
// The broker refused a subscription of the current connection (a SUBACK reason of 0x80 or
// more): the device is connected but cannot be reached.
std::atomic<bool> s_subscribe_refused{false};

// Received messages still to be acknowledged at once since the last publish (on_message).
constexpr int QUICKACKS_AFTER_SEND = 2;
std::atomic<int> s_quickacks{QUICKACKS_AFTER_SEND};

// The pause before the next attempt when an attempt ends before the broker accepted a
// session. Two ways lead there, and they are one fault: a connect call that fails at once
// (nothing listens: it fails in microseconds), and a loop that gives up on a CONNACK that
// refuses the login (a wrong password, an unknown user: reason 135 or 134), or on a TLS
// handshake that fails inside it. Either way the client would be rebuilt at once, attempt
// after attempt, each leaving its lines (a wrong password made 100,000 attempts in 15 s at half
// a core), pushing every earlier record out of the size-bounded log and, across a fleet,
// flooding the broker. Both are paced alike here, one attempt per pause, each with all its
// lines: 2 s doubling to 10 s, back to 2 s once the broker accepts a session (on_connect).
// Worker 3 only.
int s_retry_delay_s = RECONNECT_DELAY_MIN_S;

// Presence (VEHICLED_PRESENCE=on): "dev2app/<id>/state" holds the retained text "online"
// while the link is up; the broker publishes the will "offline" there when the link dies, and a
// clean stop says so. Off by default: the plain connection, no will, nothing retained.
std::string s_state_topic;                // built with each client, from the settled topics
bool s_will_refused = false;              // the broker refused the will: connect without it
int s_presence_mid = -1;                  // message id of this connection's "online"
constexpr const char* ONLINE = "online";
constexpr const char* OFFLINE = "offline";

// For the operator's log, worker 3 only: a link that was up and went down ("lost") and its
// return ("regained"), the broker's reason when it refused the login, which of this
// connection's two SUBACKs comes next, and the reconnections since the last acceptance.
bool s_link_lost = false;
bool s_accepted = false;                  // the last CONNACK of the current client accepted its session
int s_refused_reason = 0;
int s_subacks = 0;
bool s_link_was_up = false;

// Test seam state: stop request and end of the thread.
std::atomic<bool> s_stop{false};
std::mutex s_done_lock;
std::condition_variable s_done_cv;
bool s_done = false;
std::mutex s_pause_lock;                  // wakes a jitter pause for the stop seam
std::condition_variable s_pause_cv;
std::atomic<mqtt_client_factory_fn> s_client_factory{nullptr}; // test seam: null uses mosquitto_new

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

void publish_presence(struct mosquitto* client, const char* state, int* mid)
{
	mosquitto_publish(client, mid, s_state_topic.c_str(), static_cast<int>(std::strlen(state)), state,
			  PRESENCE_QOS, true);
}

void retry_pause()
{
	if (s_stop.load(std::memory_order_relaxed))
		return;
	delay_ms(s_retry_delay_s * 1000);
	s_retry_delay_s = std::min(s_retry_delay_s * 2, RECONNECT_DELAY_MAX_S);
}

// VEHICLED_RECONNECT_JITTER_MS: a broker that restarts drops every vehicle at the same
// instant, and the library's fixed pauses would bring them all back at the same instants. The
// random share is slept when a link that was up is lost, before the library's own first pause
// of 2 s, so that pause and share together stay within its 10 s; the library's later pauses
// keep each vehicle's offset. Worker 3, inside the library's loop.
void jitter_pause()
{
	int span = settings().reconnect_jitter_ms;
	if (span <= 0 || s_stop.load(std::memory_order_relaxed))
		return;
	int ms = std::min(reconnect_jitter_ms(span), (RECONNECT_DELAY_MAX_S - RECONNECT_DELAY_MIN_S) * 1000);
	std::unique_lock<std::mutex> lock(s_pause_lock);
	s_pause_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return s_stop.load(std::memory_order_relaxed); });
}

// The library's own log, for what only it sees: TLS failures ("OpenSSL Error[0]: ...").
void on_library_log(struct mosquitto* client, void*, int level, const char* text)
{
	// The library checks the broker's name itself, says so in a line of its own and leaves
	// OpenSSL's verdict without its reason: that line names the reason of the next one.
	static bool s_host_failed = false;
	if (level != MOSQ_LOG_ERR || !text)
		return;
	if (std::strstr(text, "host name verification failed")) {
		s_host_failed = true;
		return;
	}
	// One line per failed attempt: the first of the library's OpenSSL lines names the reason.
	if (!std::strstr(text, "Error[0]"))
		return;
	std::string reason = s_host_failed ? mqtt_tls_reason(text) + ": hostname mismatch (the certificate does not name " +
						     settings().broker_host + ")"
					   : mqtt_tls_reason(text, client);
	s_host_failed = false;
	if (!reason.empty())
		my_zlog_error("MQTT TLS: %s", reason.c_str());
}

void on_subscribe(struct mosquitto*, void*, int, int count, const int* codes, const mosquitto_property*)
{
	// The two SUBACKs of a connection come in the order of the subscriptions.
	const char* topic = s_subacks++ == 0 ? mqtt_topic_app2dev_number() : mqtt_topic_ser2dev_number();
	for (int i = 0; i < count && codes; i++) {
		if (codes[i] >= 0x80) {
			s_subscribe_refused.store(true, std::memory_order_relaxed);
			my_zlog_error("MQTT subscription to %s refused by the broker: reason %d (%s)", topic, codes[i],
				      mosquitto_reason_string(codes[i]));
		}
	}
}

// The answer that ends the window of the last slow request (stale_drive.h).
void on_unsubscribe(struct mosquitto*, void*, int mid)
{
	stale_window_barrier_reached(mid);
}

void on_publish(struct mosquitto*, void*, int mid, int reason, const mosquitto_property*)
{
	// Only the presence goes out with QoS 1; a broker whose ACL does not grant it answers with
	// a refusal here and delivers nothing, where its SUBACKs granted everything.
	if (mid != s_presence_mid || reason < 0x80)
		return;
	s_presence_mid = -1;
	const std::string& user = mqtt_user_name();
	my_zlog_error("MQTT publication on %s refused by the broker for user %s: reason %d (%s)", s_state_topic.c_str(),
		      user.empty() ? "(none)" : user.c_str(), reason, mosquitto_reason_string(reason));
}

// The MQTT thread's watch (core/progress.h) for the length of one message.
struct MessageProgress {
	MessageProgress() { progress_busy(); }
	~MessageProgress() { progress_idle(); }
	MessageProgress(const MessageProgress&) = delete;
	MessageProgress& operator=(const MessageProgress&) = delete;
};

// The watch's line. After our connect call the broker has taken the connection and sends no
// CONNACK; after a lost link the library's own attempts, of which we see neither the connect
// nor its failure, have brought none either. The library goes on by its own timing.
std::string connack_missing_line(bool after_loss)
{
	if (after_loss)
		return "MQTT broker " + broker_address() + " has not accepted a connection within " +
		       std::to_string(RECONNECT_DELAY_MAX_S + CONNACK_WAIT.count()) +
		       " s of the lost link (no CONNACK): unreachable, or it takes the connection and does not answer; "
		       "the library keeps trying";
	return "MQTT broker " + broker_address() + " has not answered the connect within " +
	       std::to_string(CONNACK_WAIT.count()) + " s (no CONNACK): still waiting, the library gives up after " +
	       std::to_string(settings().mqtt_keepalive_s) + " s without an answer";
}

void* thread_finish()
{
	struct mosquitto* client = mosq.load(std::memory_order_relaxed);
	if (client)
		mqtt_clean(client);
	connack_watch_stop();
	{
		std::lock_guard<std::mutex> guard(s_done_lock);
		s_done = true;
	}
	s_done_cv.notify_all();
	return nullptr;
}

} // namespace

void mqtt_set_client_factory(mqtt_client_factory_fn factory)
{
	s_client_factory.store(factory, std::memory_order_relaxed);
}

int mqtt_init()
{
	mosquitto_lib_init();
	mqtt_client_factory_fn factory = s_client_factory.load(std::memory_order_relaxed);
	// No client identifier: the library makes a random one for every client.
	struct mosquitto* client = factory ? factory() : mosquitto_new(nullptr, true, nullptr);
	if (!client) {
		my_zlog_fatal("Failed to create Mosquitto client");
		return -1;
	}
	mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	// Replies and reports are small: without Nagle's algorithm none waits for an ACK.
	mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
	std::lock_guard<std::mutex> guard(s_client_lock);
	mosq.store(client, std::memory_order_relaxed);
	return 0;
}

int mqtt_create(struct mosquitto* client)
{
	const Settings& s = settings();
	s_link_up.store(false, std::memory_order_relaxed);
	s_refused_reason = 0;
	s_accepted = false;
	mosquitto_reconnect_delay_set(client, RECONNECT_DELAY_MIN_S, RECONNECT_DELAY_MAX_S, true);
	mosquitto_connect_callback_set(client, on_connect);
	mosquitto_message_callback_set(client, on_message);
	// Our own additions: the operator's lines on a lost link, a refused subscription, a
	// refused presence and (below) a failed TLS handshake; the end of a stale-drive window.
	mosquitto_disconnect_callback_set(client, on_disconnect);
	mosquitto_subscribe_v5_callback_set(client, on_subscribe);
	mosquitto_publish_v5_callback_set(client, on_publish);
	mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
	if (s.presence) {
		{
			// Taken from the topics at every new client, so that it always names the
			// identity whose commands this client subscribes to. Under the lock that a clean
			// stop holds while it publishes on it.
			std::lock_guard<std::mutex> guard(s_client_lock);
			s_state_topic = std::string(mqtt_topic_dev2app_number()) + "/state";
		}
		// Kept by the library for every reconnection of this client; the broker sends it
		// when the socket closes without a DISCONNECT, or after one and a half keep-alives.
		if (!s_will_refused)
			mosquitto_will_set(client, s_state_topic.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE,
					   PRESENCE_QOS, true);
	}
	std::string password;
	if (mqtt_credentials(password) != 0)
		return MOSQ_ERR_INVAL;
	const std::string& user = mqtt_user_name();
	mosquitto_username_pw_set(client, user.empty() ? nullptr : user.c_str(), password.c_str());
	if (!s.broker_tls_ca.empty()) {
		// Only TLS failures are taken from the library's own log; installed without TLS, the
		// callback would have the library format a line for every packet just to drop it.
		mosquitto_log_callback_set(client, on_library_log);
		if (mqtt_tls_set(client) != 0)
			return MOSQ_ERR_TLS;
		// One TLS session must not be read and written by two threads at once, as a plain
		// socket may: publishes from the status and audio threads are queued for the network
		// loop to write, instead of being written by their own thread beside its reads.
		mosquitto_threaded_set(client, true);
	}
	int rc;
	// Under the lock that the stop seam takes around its disconnect: a TLS handshake runs
	// inside this call, and no other thread may write on its connection meanwhile. Publishers
	// do not wait for it: they skip the lock while the link is down.
	std::lock_guard<std::mutex> guard(s_client_lock);
	if (s.mqtt_max_packet_kb > 0) {
		// Announced unless the setting is 0: the broker then forwards nothing larger, and a
		// huge message is never read (0 gives the CONNECT without properties).
		mosquitto_property* props = nullptr;
		mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
					     static_cast<uint32_t>(s.mqtt_max_packet_kb) * 1024 + PACKET_HEADROOM);
		rc = mosquitto_connect_bind_v5(client, s.broker_host.c_str(), s.broker_port, s.mqtt_keepalive_s, nullptr,
					       props);
		mosquitto_property_free_all(&props);
	} else {
		rc = mosquitto_connect(client, s.broker_host.c_str(), s.broker_port, s.mqtt_keepalive_s);
	}
	if (rc != MOSQ_ERR_SUCCESS) {
		my_zlog_warn("Failed to connect to broker: %s", mosquitto_strerror(rc));
		return rc;
	}
	connack_watch_arm(CONNACK_WAIT, connack_missing_line(false));
	return 0;
}

int mqtt_cycle(struct mosquitto* client)
{
	s_link_was_up = false;
	int rc = mosquitto_loop_forever(client, -1, 1);
	// The loop may end on a link that the library never reported down.
	if (s_link_up.exchange(false, std::memory_order_relaxed) && !s_stop.load(std::memory_order_relaxed)) {
		s_link_lost = true;
		my_zlog_warn("MQTT link lost: %s (%s)", broker_address().c_str(),
			     reason_text(mosquitto_strerror(rc)).c_str());
	}
	if (rc != MOSQ_ERR_SUCCESS) {
		my_zlog_warn("mqtt loop error: %s", mosquitto_strerror(rc));
		// The loop gives up on a refused login with a bare protocol error: say what it was.
		if (s_refused_reason != 0)
			my_zlog_warn("MQTT login refused by the broker: reason %d (%s)", s_refused_reason,
				     mosquitto_reason_string(s_refused_reason));
	}
	return rc;
}

void mqtt_clean(struct mosquitto* client)
{
	connack_watch_disarm();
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
	connack_watch_disarm();
	if (result != 0) {
		std::fprintf(stderr, "Connection failed with code %d\n", result);
		my_zlog_fatal("Connection failed");
		s_refused_reason = result;
		s_accepted = false;
		// A broker without retained messages, or without QoS 1, refuses the will of
		// presence: said once, and the next connections go without it.
		if (settings().presence && !s_will_refused &&
		    (result == MQTT_RC_RETAIN_NOT_SUPPORTED || result == MQTT_RC_QOS_NOT_SUPPORTED)) {
			s_will_refused = true;
			mosquitto_will_clear(client);
			my_zlog_warn("MQTT broker refuses the presence will: reason %d (%s); connecting without presence",
				     result, mosquitto_reason_string(result));
		}
		return;
	}
	s_retry_delay_s = RECONNECT_DELAY_MIN_S;
	stale_window_reset();
	s_accepted = true;
	s_link_was_up = true;
	s_subacks = 0;
	s_subscribe_refused.store(false, std::memory_order_relaxed);
	s_link_up.store(true, std::memory_order_relaxed);
	my_zlog_debug("Connected to broker");
	if (s_link_lost) {
		s_link_lost = false;
		my_zlog_info("MQTT link regained: %s", broker_address().c_str());
	}
	mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
	mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
	// After the subscriptions, so that whoever sees "online" reaches the command topics.
	if (settings().presence && !s_will_refused)
		publish_presence(client, ONLINE, &s_presence_mid);
	s_quickacks.store(QUICKACKS_AFTER_SEND, std::memory_order_relaxed);
}

void on_disconnect(struct mosquitto*, void*, int reason)
{
	bool was_up = s_link_up.exchange(false, std::memory_order_relaxed);
	if (s_stop.load(std::memory_order_relaxed))
		return;
	if (was_up) {
		s_link_lost = true;
		my_zlog_warn("MQTT link lost: %s (%s)", broker_address().c_str(),
			     reason_text(mosquitto_strerror(reason)).c_str());
	}
	if (s_link_was_up) {
		s_link_was_up = false;
		jitter_pause();
	}
	// The library reconnects by itself after at most its longest pause: a CONNACK is due
	// within the watch's wait after that.
	if (!s_stop.load(std::memory_order_relaxed))
		connack_watch_arm(std::chrono::seconds(RECONNECT_DELAY_MAX_S) + CONNACK_WAIT, connack_missing_line(true));
}

int reconnect_jitter_ms(int span_ms)
{
	if (span_ms <= 0)
		return 0;
	// Seeded per process from the system's entropy: vehicles started together by one power-up
	// would share a seed taken from the clock.
	static std::minstd_rand rng(std::random_device{}());
	return std::uniform_int_distribution<int>(0, span_ms - 1)(rng);
}

// The payload is parsed in place; the topic only tells a 2006 acceptance from the server's
// topic. The text ends at the payload's first NUL byte, as a C string copy of it would: given
// the whole length, the parser would skip a NUL as white space and act on what follows it.
void on_message(struct mosquitto* client, void*, const struct mosquitto_message* message)
{
	// The records of this message go out together when its handling ends.
	MylogGather gather;
	// Watched while it handles the message, not while the library waits for the next one.
	MessageProgress progress;
	// Acknowledge at once after a send. Once we have sent something, Linux delays its ACKs
	// (interactive mode), and a broker that does not set TCP_NODELAY then holds the next
	// command until the delayed ACK arrives: a 40 ms stall after every heartbeat. The flag
	// leaves that mode until we send again, so it is set on the two messages after each
	// publish, not on every one: each set sends an ACK of its own, a packet per command.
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
		// No legitimate message comes near this: the size is logged, never the content.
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
	// Drive commands that waited behind a slow request are dropped (stale_drive.h).
	int sock = client ? mosquitto_socket(client) : -1;
	bool waited = stale_window_waited(sock);
	int64_t start_us = monotonic_us();
	int rc = device_message_receive(doc.get(), message->topic, waited);
	if (rc == 0)
		my_zlog_debug("进入设备接收mqtt");
	if (stale_window_after(sock, rc == 0 && message_type_is_slow(g_message_type), g_message_type,
			       monotonic_us() - start_us) &&
	    client) {
		// The broker's UNSUBACK comes behind whatever it holds for us now (stale_drive.h).
		int mid = 0;
		if (mosquitto_unsubscribe(client, &mid, mqtt_topic_dev2app_number()) == MOSQ_ERR_SUCCESS)
			stale_window_barrier(mid);
	}
}

void mqtt_thread_bounds()
{
	// A tool run on this thread (a scan, a Wi-Fi change) holds every message behind it; one
	// that never ends is ended after VEHICLED_TOOL_TIMEOUT_S.
	const int bound_s = settings().tool_timeout_s;
	command_bound_thread(bound_s, my_log_tool_overrun);
	progress_watch(PROGRESS_MQTT, "thread_mqtt_reconnect", command_bound_us(bound_s) + PROGRESS_MARGIN_US, false);
}

void* thread_mqtt_reconnect(void*)
{
	mqtt_thread_bounds();
	connack_watch_start();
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
				continue;
			}
		}
		struct mosquitto* client = mosq.load(std::memory_order_relaxed);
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
		if (rc == 0 || s_stop.load(std::memory_order_relaxed))
			continue;
		// A loop that gave up before the broker accepted a session (a refused login, a
		// failed TLS handshake) is paced as a failed connect (s_retry_delay_s says why).
		// Over TLS the loop also gives up where a plain link would reconnect (a broker that
		// died leaves the TLS session without its goodbye): a link lost after an accepted
		// session waits as the library's own reconnection would, its first 2 s (with the
		// jitter, when the link's loss did not take it already).
		if (!s_accepted) {
			retry_pause();
		} else if (!settings().broker_tls_ca.empty()) {
			if (s_link_was_up) {
				s_link_was_up = false;
				jitter_pause();
			}
			delay_ms(RECONNECT_DELAY_MIN_S * 1000);
		}
	}
	return thread_finish();
}

bool mqtt_link_up()
{
	return s_link_up.load(std::memory_order_relaxed);
}

bool mqtt_subscriptions_refused()
{
	return s_link_up.load(std::memory_order_relaxed) && s_subscribe_refused.load(std::memory_order_relaxed);
}

void mqtt_publish_text(const char* topic, const char* text, std::size_t len)
{
	if (!topic || !text || len > static_cast<std::size_t>(INT_MAX))
		return;
	if (!s_link_up.load(std::memory_order_relaxed))
		return;
	std::lock_guard<std::mutex> guard(s_client_lock);
	struct mosquitto* client = mosq.load(std::memory_order_relaxed);
	if (!client || !s_link_up.load(std::memory_order_relaxed))
		return;
	mosquitto_publish(client, nullptr, topic, static_cast<int>(len), text, 0, false);
	s_quickacks.store(QUICKACKS_AFTER_SEND, std::memory_order_relaxed);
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
		std::lock_guard<std::mutex> guard(s_pause_lock);
		s_pause_cv.notify_all();
	}
	{
		// A clean stop says "offline" itself: a DISCONNECT makes the broker drop the will.
		std::lock_guard<std::mutex> guard(s_client_lock);
		struct mosquitto* client = mosq.load(std::memory_order_relaxed);
		if (client && settings().presence && !s_will_refused && s_link_up.load(std::memory_order_relaxed))
			publish_presence(client, OFFLINE, nullptr);
	}
	auto end = std::chrono::steady_clock::now() + timeout;
	std::unique_lock<std::mutex> done(s_done_lock);
	while (!s_done) {
		{
			// Repeated: a disconnect that lands before a connect is undone by it. A plain
			// client writes what another thread sends in that thread, and a DISCONNECT
			// written so closes the socket there, under the network loop's select and read
			// (and a descriptor reused meanwhile would be read by the loop). Told that it is
			// used from several threads, the library queues the DISCONNECT and the loop
			// writes it and closes its own socket. Only here: while the link serves, other
			// threads' publishes keep their own write. No publisher is inside the library
			// meanwhile (they take this lock); the loop reads the flag only when it queues
			// a packet of its own, which either value sends.
			std::lock_guard<std::mutex> guard(s_client_lock);
			struct mosquitto* client = mosq.load(std::memory_order_relaxed);
			if (client) {
				mosquitto_threaded_set(client, true);
				mosquitto_disconnect(client);
			}
		}
		if (std::chrono::steady_clock::now() >= end)
			return false;
		s_done_cv.wait_for(done, std::chrono::milliseconds(20));
	}
	s_done = false;
	s_stop.store(false, std::memory_order_relaxed);
	s_will_refused = false;
	return true;
}
