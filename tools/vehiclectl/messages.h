// The messages vehiclectl speaks with a device: the commands it sends (drive, pin, requests,
// the back-end's verdict) built as the device reads them, and the readable lines (or JSON
// objects) that describe what a device sends. Pure functions, used by every command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vctl {

// Topics of one device, named after its identifier.
struct Topics {
	std::string app2dev, ser2dev, dev2app, pure, rtinfo, state;
};
Topics topics_of(const std::string& device_id);

// Drive directions and the command mode each one is.
enum class Direction { forward = 1, back = 2, left = 3, right = 4 };
std::optional<Direction> direction_named(const std::string& name);
const char* direction_name(Direction d);

// Type 3: the command triple (type 1, mode, val) with the token and its expiry in seconds
// since 1970.
std::string drive_command(const std::string& token, int64_t expiry, Direction d, int val);
// Type 4: pin on or off.
std::string pin_command(const std::string& token, int64_t expiry, int pin, bool on);
// Requests that carry no token.
std::string scan_request();                                                  // 2003
std::string wifi_request(const std::string& ssid, const std::string& passphrase); // 2004
std::string play_request(const std::string& link, const std::string& key, double volume); // 2001
std::string rename_request(const std::string& id, const std::string& date); // 2002
std::string reboot_request();                                                // 2011
std::string camera_reload_request();                                         // 2012
// The back-end's verdict on a verification request (2006).
std::string verdict(const std::string& only_id, bool approve);

// What a device sent, as read from one message.
struct Event {
	std::string device;     // identifier the topic names
	std::string kind;       // "heartbeat", "turret", "audio", "wifi-scan", "wifi-change", "verify", "verdict", "presence", "other"
	int type = 0;           // message_type, 0 for the flat and text messages
	std::string line;       // one readable line
	std::string json;       // one JSON object, compact
	std::string only_id;    // verification requests and verdicts: the request's identifier
	std::string token;      // verification requests: the token asked about (a secret: never shown)
	std::string key;        // audio reports: the key the clip came with
	int status = -1;        // audio and Wi-Fi reports (-1: invalid), presence (1 online, 0 offline), verdicts (1 accepted)
};

// Reads a message on one of the device topics of topics_of(device_id), or a back-end verdict
// (2006) on its ser2dev topic. Empty for messages that are not a device's (commands to it,
// malformed texts, a message type out of range) and for the heartbeat's copy on the bare
// identifier's topic, so that each heartbeat is one event. Every text in line is escaped and
// json is valid JSON with the same escapes.
std::optional<Event> read_event(const std::string& device_id, const std::string& topic, const std::string& payload);

// The identifier a device topic names ("dev2app/ID", "dev2app/ID/state", "ID"), or empty.
std::string device_of_topic(const std::string& topic);

const char* wifi_status_text(int status);
const char* audio_status_text(int status);

} // namespace vctl
