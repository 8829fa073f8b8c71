// The one MQTT client of the process (mosq), its connection state (g_mqtt_grc) and the
// publish function that every sender uses. The client is created, connected and rebuilt by
// thread_mqtt_reconnect (worker 3); the status, audio and MQTT threads publish on it.
#pragma once

#include <atomic>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

struct mosquitto;

extern std::atomic<struct mosquitto*> mosq;   // the client, or null between rebuilds
extern std::atomic<int32_t> g_mqtt_grc;      // last connect / loop result; 0 = connected or not yet tried

// Worker 3: creates, connects and rebuilds the client and runs its network loop.
void* thread_mqtt_reconnect(void* arg);

// Publishing convention: QoS 0, no retain, no properties, result ignored.
// Prints doc (compact, or cJSON's formatted layout when formatted is true) and publishes it.
// The document stays owned by the caller.
void mqtt_publish_json(const char* topic, const cJSON* doc, bool formatted = false);

// Publishes an already printed text of len bytes.
void mqtt_publish_text(const char* topic, const char* text, std::size_t len);
