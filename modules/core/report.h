// The report port: how a handler sends a report (a JSON document or a printed text on a topic)
// without knowing the MQTT client behind it. Messaging installs its publish functions here when
// its thread starts (thread_mqtt_reconnect); audio, Wi-Fi, rename, authorization and the
// heartbeat send through these calls, from whichever thread they run on. Tests install a
// recorder instead where a broker is not the point. With nothing installed a report is dropped,
// as a publish is while the broker link is down.
//
// Publishing convention behind every call: QoS 0, no retain, no properties, result ignored.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

struct report_port {
	// Publishes len bytes of text on topic.
	void (*text)(const char* topic, const char* text, std::size_t len);
	// Prints doc (compact, or cJSON's formatted layout) and publishes it; doc stays the caller's.
	void (*json)(const char* topic, const cJSON* doc, bool formatted);
	// A report to the back-end (3001, 3004): appends the head with message_type to doc (whose
	// body is already in it, so the body prints first), prints it compactly, logs the text at
	// debug level and publishes it on the bare identifier's topic.
	void (*backend)(cJSON* doc, int32_t message_type);
};

// Installs the port's functions (any of them may be null: that kind of report is dropped).
// Called before the threads that report run, or by tests between their cases.
void report_port_install(const report_port& port);
// Removes every function: reports are dropped.
void report_port_clear();

void report_text(const char* topic, const char* text, std::size_t len);
void report_json(const char* topic, const cJSON* doc, bool formatted = false);
void report_backend(cJSON* doc, int32_t message_type);
