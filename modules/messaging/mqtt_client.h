// The one MQTT client of the process (mosq), its connection state (g_mqtt_grc) and the
// publish functions behind core's report port (installed by main() at start-up), through which
// every handler sends. The client is created, connected and rebuilt by
// thread_mqtt_reconnect (worker 3), which also runs the network loop and with it every message
// handler, one message at a time; the status, audio and MQTT threads publish on it. Subscribes
// to "app2dev/<id>" and "ser2dev/<id>" on every accepted connection and takes messages of at
// most MQTT_MESSAGE_MAX bytes. With VEHICLED_PRESENCE=on it also publishes the retained presence
// "online" on "dev2app/<id>/state", whose will "offline" the broker publishes when the link
// dies. Broker host, port, credentials (mqtt_credentials.h), TLS and keep-alive come from the
// settings; the password is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

struct mosquitto;
struct mosquitto_message;

// Largest message taken: a drive command is under 300 bytes and the largest legitimate
// message (a Wi-Fi change with a long pass phrase, an audio link) a few kilobytes. A larger one
// is dropped; by default the CONNECT also tells the broker not to send more
// (VEHICLED_MQTT_MAX_PACKET_KB, 0: nothing said), so that such a message is never read.
constexpr std::size_t MQTT_MESSAGE_MAX = 64 * 1024;

extern std::atomic<struct mosquitto*> mosq;   // the client, or null between rebuilds
extern std::atomic<int32_t> g_mqtt_grc;      // last connect / loop result; 0 = connected or not yet tried

// Worker 3: creates, connects and rebuilds the client and runs its network loop.
void* thread_mqtt_reconnect(void* arg);
// What thread_mqtt_reconnect sets up on its own thread first: the bound on the tools it runs
// (VEHICLED_TOOL_TIMEOUT_S) and its watch as the thread that must make progress inside each
// message (core/progress.h), allowed the bound and a margin per step. Tests call it on the
// thread that stands in for worker 3.
void mqtt_thread_bounds();

// Starts the library and creates a client into mosq (MQTT 5, TCP_NODELAY).
// 0, or -1 when the client cannot be created.
int mqtt_init();
// Reconnect delay, callbacks, credentials, connect. 0 or the library's error code.
int mqtt_create(struct mosquitto* client);
// The library's blocking network loop (mosquitto_loop_forever, time-out -1, one packet), which
// reconnects with the delays set by mqtt_create; its result when it gives up.
int mqtt_cycle(struct mosquitto* client);
// Destroys client (null accepted) and clears mosq, then shuts the library down.
void mqtt_clean(struct mosquitto* client);
void on_connect(struct mosquitto* client, void* obj, int result);
void on_message(struct mosquitto* client, void* obj, const struct mosquitto_message* message);
// Marks the link down: publishes are dropped until the next acceptance.
void on_disconnect(struct mosquitto* client, void* obj, int reason);
// A random pause of 0 to span_ms - 1 ms (VEHICLED_RECONNECT_JITTER_MS); 0 for a span of 0.
int reconnect_jitter_ms(int span_ms);

// True from the broker's acceptance of the connection to its loss (any thread).
bool mqtt_link_up();
// True while the link is up but the broker refused a subscription of it (any thread).
bool mqtt_subscriptions_refused();

// Publishing convention: QoS 0, no retain, no properties, result ignored. Made while the
// broker has not accepted the connection, the publish is dropped (it would be lost anyway).
// Prints doc (compact, or cJSON's formatted layout when formatted is true) and publishes it.
// The document stays owned by the caller.
void mqtt_publish_json(const char* topic, const cJSON* doc, bool formatted = false);

// Publishes an already printed text of len bytes.
void mqtt_publish_text(const char* topic, const char* text, std::size_t len);

// A report to the back-end (3001, 3004): appends the head with message_type to doc (whose
// body is already in it, so that the body prints first), prints it compactly, logs the text at
// debug level and publishes it on the bare identifier's topic.
void mqtt_publish_report(cJSON* doc, int32_t message_type);

// Installs the three publish functions above as core's report port. Called once by main()
// before the first stage that can report; tests' support library does the same.
void mqtt_report_port_install();

// Test seam: makes thread_mqtt_reconnect destroy its client and return. True when it ended
// within timeout. The controller itself never stops its MQTT thread.
bool mqtt_reconnect_stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Test seam, as thread_set_creator is for the workers: makes mqtt_init take its client from
// factory instead of mosquitto_new (nullptr restores it), so that a client that cannot be
// created can be tried.
using mqtt_client_factory_fn = struct mosquitto* (*)();
void mqtt_set_client_factory(mqtt_client_factory_fn factory);
