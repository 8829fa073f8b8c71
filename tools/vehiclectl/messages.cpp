// Building the device's commands and reading its reports.
#include "messages.h"

#include "printable.h"

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace vctl {

namespace {

// Frees a whole cJSON tree. A node added to another tree belongs to that tree and must not get a
// Json of its own.
struct JsonDeleter {
	void operator()(cJSON* doc) const { cJSON_Delete(doc); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Adds the head after the body (the device prints its own messages so) and prints compactly.
std::string envelope(cJSON* body, int type)
{
	// Takes ownership of body, which the caller must not use or free afterwards. A null body
	// becomes an empty object: type 2003 gives {"body":{},"head":{"message_type":2003}}.
	Json doc(cJSON_CreateObject());
	cJSON_AddItemToObject(doc.get(), "body", body ? body : cJSON_CreateObject());
	cJSON* head = cJSON_AddObjectToObject(doc.get(), "head");
	cJSON_AddNumberToObject(head, "message_type", type);
	char* text = cJSON_PrintUnformatted(doc.get());
	// Printing returns null when it fails; the caller then gets an empty string.
	std::string out = text ? text : "";
	cJSON_free(text);
	return out;
}

// Starts the body that drive and pin commands share. The caller owns the result until envelope()
// takes it. The expiry travels as a string, not as a JSON number.
cJSON* token_body(const std::string& token, int64_t expiry)
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "token", token.c_str());
	cJSON_AddStringToObject(body, "token_time", std::to_string(expiry).c_str());
	return body;
}

// A missing member, one that is not a string and a null obj all give an empty string, so reports
// with gaps can still be shown. A number such as "V":12 counts as not a string.
std::string text_of(const cJSON* obj, const char* name)
{
	const char* s = cJSON_GetStringValue(cJSON_GetObjectItem(obj, name));
	return s ? s : "";
}

// Texts shown on one line: whatever could act on the terminal is escaped.
std::string shown(const std::string& s)
{
	return escaped_text(s);
}

// The version file's line end travels in the heartbeat: one trailing line end is no part of it.
std::string version_shown(std::string s)
{
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	// After the line feed, so that "1.2\r\n" loses both characters and becomes "1.2".
	if (!s.empty() && s.back() == '\r')
		s.pop_back();
	return escaped_text(s);
}

std::string quoted(const std::string& s)
{
	return "\"" + shown(s) + "\"";
}

// Whole numbers below 1e15 are printed in full, without a fraction or exponent: 21.0 gives "21",
// 1234567 gives "1234567" where %g would give "1.23457e+06". The rest, infinities included, go
// through %g with six significant digits.
std::string number_text(double v)
{
	char buf[64];
	if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
		std::snprintf(buf, sizeof buf, "%.0f", v);
	else
		std::snprintf(buf, sizeof buf, "%g", v);
	return buf;
}

// Takes ownership of data, so callers pass a fresh node or a duplicate, never a part of a tree
// that something else frees. Null data is written as JSON null.
std::string event_json(const std::string& device, const char* kind, const std::string& topic, cJSON* data)
{
	Json doc(cJSON_CreateObject());
	cJSON_AddStringToObject(doc.get(), "device", device.c_str());
	cJSON_AddStringToObject(doc.get(), "event", kind);
	cJSON_AddStringToObject(doc.get(), "topic", topic.c_str());
	cJSON_AddItemToObject(doc.get(), "data", data ? data : cJSON_CreateNull());
	char* text = cJSON_PrintUnformatted(doc.get());
	std::string out = text ? safe_json(text) : "";
	cJSON_free(text);
	return out;
}

// Statuses and counts as the devices send them: small whole numbers. Anything else is shown as
// invalid, never converted.
constexpr long STATUS_MAX = 1000;
// The turret angle: the converter's channel at up to 6.144 V times 72 degrees a volt.
constexpr double ANGLE_MAX = 450;

} // namespace

// The values are assigned by position, so their order must follow the members of Topics. For
// "car1" the fourth is the bare "car1" and the last "dev2app/car1/state".
Topics topics_of(const std::string& id)
{
	return {"app2dev/" + id, "ser2dev/" + id, "dev2app/" + id, id, "dev_rtinfo/" + id, "dev2app/" + id + "/state"};
}

// Exact, lower-case names only; anything else gives no value. direction_name() is the way back, so
// a new direction belongs in both.
std::optional<Direction> direction_named(const std::string& name)
{
	if (name == "forward")
		return Direction::forward;
	if (name == "back")
		return Direction::back;
	if (name == "left")
		return Direction::left;
	if (name == "right")
		return Direction::right;
	return std::nullopt;
}

const char* direction_name(Direction d)
{
	switch (d) {
	case Direction::forward: return "forward";
	case Direction::back: return "back";
	case Direction::left: return "left";
	case Direction::right: return "right";
	}
	// Reached only by a value outside the enumerators, such as a cast integer.
	return "?";
}

// Type 3. The numeric value of Direction goes out as "mode", so renumbering the enumerators would
// change what is sent. val is sent as given, without a range check here.
std::string drive_command(const std::string& token, int64_t expiry, Direction d, int val)
{
	cJSON* body = token_body(token, expiry);
	cJSON* pwm = cJSON_AddObjectToObject(body, "pwm_ctrl");
	cJSON_AddNumberToObject(pwm, "type", 1);
	cJSON_AddNumberToObject(pwm, "mode", static_cast<int>(d));
	cJSON_AddNumberToObject(pwm, "val", val);
	// Both control objects are in the message, the one not in use left empty; pin_command does the
	// reverse.
	cJSON_AddObjectToObject(body, "pin_setctrl");
	return envelope(body, 3);
}

// Type 4, with the on state sent as the number 1 or 0. The pin number is not checked here.
std::string pin_command(const std::string& token, int64_t expiry, int pin, bool on)
{
	cJSON* body = token_body(token, expiry);
	cJSON* ctrl = cJSON_AddObjectToObject(body, "pin_setctrl");
	cJSON_AddNumberToObject(ctrl, "pin", pin);
	cJSON_AddNumberToObject(ctrl, "val", on ? 1 : 0);
	cJSON_AddObjectToObject(body, "pwm_ctrl");
	return envelope(body, 4);
}

std::string scan_request()
{
	return envelope(nullptr, 2003);
}

// cJSON escapes quotes and backslashes, so SSIDs and pass phrases holding them stay valid JSON.
std::string wifi_request(const std::string& ssid, const std::string& passphrase)
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "wifi_ssid", ssid.c_str());
	cJSON_AddStringToObject(body, "wifi_password", passphrase.c_str());
	return envelope(body, 2004);
}

// "status" is fixed at 0. An audio report's key ends up in Event::key, where it can be compared
// with the one sent here.
std::string play_request(const std::string& link, const std::string& key, double volume)
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "audioLink", link.c_str());
	cJSON_AddStringToObject(body, "key", key.c_str());
	cJSON_AddNumberToObject(body, "status", 0);
	cJSON_AddNumberToObject(body, "volume", volume);
	return envelope(body, 2001);
}

// The date is sent as the text given, with no check of its form.
std::string rename_request(const std::string& id, const std::string& date)
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "id", id.c_str());
	cJSON_AddStringToObject(body, "date", date.c_str());
	return envelope(body, 2002);
}

std::string reboot_request()
{
	return envelope(nullptr, 2011);
}

std::string camera_reload_request()
{
	return envelope(nullptr, 2012);
}

// "status" has to be the string "1" or "0": read_event compares it as text, so a number 1 would be
// read back as a refusal. only_id is the one from the verification request being answered.
std::string verdict(const std::string& only_id, bool approve)
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "status", approve ? "1" : "0");
	cJSON_AddStringToObject(body, "only_id", only_id.c_str());
	return envelope(body, 2006);
}

// The -1 that read_event uses for an invalid status falls through to "unknown status", as does any
// number without a case.
const char* wifi_status_text(int status)
{
	switch (status) {
	case 0: return "no change pending, on the default network with internet";
	case 1: return "change completed: on the new network with internet";
	case 2: return "change did not take: still on the previous network";
	case 3: return "change did not take and the previous network has no internet: moving to the default network";
	case 4: return "the connect command cannot be started";
	case 5: return "no network with that SSID";
	case 6: return "wrong pass phrase";
	case 7: return "connection failed: the device reboots";
	case 8: return "joined the new network but it has no internet: back on the default network";
	}
	return "unknown status";
}

// The codes have gaps: 3, 4 and 6 give "unknown status".
const char* audio_status_text(int status)
{
	switch (status) {
	case 0: return "playing";
	case 1: return "finished";
	case 2: return "failed or interrupted";
	case 5: return "no key given";
	case 7: return "idle";
	}
	return "unknown status";
}

// Finds the identifier in a topic that a device or the back-end publishes on; empty when the topic
// is none of these.
std::string device_of_topic(const std::string& topic)
{
	// Gives what follows the prefix, or an empty string when the prefix is absent or nothing
	// follows it, so the next prefix is tried.
	auto rest = [&](const std::string& prefix) -> std::string {
		return topic.compare(0, prefix.size(), prefix) == 0 ? topic.substr(prefix.size()) : "";
	};
	std::string id = rest("dev2app/");
	if (id.empty())
		id = rest("dev_rtinfo/");
	if (id.empty())
		id = rest("ser2dev/");
	if (!id.empty()) {
		// Only "/state" may follow the identifier: "dev2app/car1/state" gives "car1",
		// "dev2app/car1/x" gives nothing. Without a slash, npos makes substr return the whole
		// identifier.
		size_t slash = id.find('/');
		if (slash != std::string::npos && id.substr(slash) != "/state")
			return "";
		return id.substr(0, slash);
	}
	// A topic without a slash is itself the identifier. One with an unlisted prefix, such as
	// "app2dev/car1", still has its slash and is rejected.
	if (topic.empty() || topic.find('/') != std::string::npos)
		return "";
	return topic;
}

// Sorts by topic first, then by message type, and fills both a line for people and a JSON form. No
// value means that the message is not for this device or is not a report that can be read.
std::optional<Event> read_event(const std::string& device_id, const std::string& topic, const std::string& payload)
{
	Topics t = topics_of(device_id);
	Event e;
	e.device = device_id;
	// Presence is plain text, not JSON, so it is handled before the parser would reject it.
	if (topic == t.state) {
		if (payload != "online" && payload != "offline")
			return std::nullopt;
		e.kind = "presence";
		e.status = payload == "online" ? 1 : 0;
		e.line = payload;
		e.json = event_json(device_id, "presence", topic, cJSON_CreateString(payload.c_str()));
		return e;
	}
	if (topic != t.dev2app && topic != t.pure && topic != t.rtinfo && topic != t.ser2dev)
		return std::nullopt;
	// Parsed by length, since the payload need not end in a zero byte. doc frees the tree on every
	// return below.
	Json doc(cJSON_ParseWithLength(payload.data(), payload.size()));
	if (!doc || !cJSON_IsObject(doc.get()))
		return std::nullopt;
	// Turret reports carry "angle" at the top level, without head and body, so they leave before
	// those are required.
	if (topic == t.rtinfo) {
		const cJSON* angle = cJSON_GetObjectItem(doc.get(), "angle");
		if (!cJSON_IsNumber(angle))
			return std::nullopt;
		e.kind = "turret";
		// An angle out of range still makes an event: 500 gives the "invalid" line, while the JSON
		// keeps the number as received.
		auto a = bounded_number(angle, 0, ANGLE_MAX);
		e.line = a ? "turret angle " + number_text(*a) + " degrees" : std::string("turret angle invalid (out of range)");
		e.json = event_json(device_id, "turret", topic, cJSON_Duplicate(doc.get(), true));
		return e;
	}
	const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "head"), "message_type");
	const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
	// A missing head gives a null type and ends here too. The bounds are those of a 32-bit
	// integer, so the cast below loses nothing.
	auto type_value = integer_in(type, INT32_MIN, INT32_MAX);
	if (!type_value || !cJSON_IsObject(body))
		return std::nullopt;
	e.type = static_cast<int>(*type_value);
	if (topic == t.ser2dev) {
		// What the back-end says to the device: only its verdicts matter here.
		if (e.type != 2006)
			return std::nullopt;
		e.kind = "verdict";
		e.only_id = text_of(body, "only_id");
		const char* status = cJSON_GetStringValue(cJSON_GetObjectItem(body, "status"));
		// Anything but the string "1", a missing status included, counts as refused.
		e.status = status && std::string(status) == "1" ? 1 : 0;
		e.line = std::string("verdict ") + (e.status == 1 ? "accepted" : "refused") + " only_id " + shown(e.only_id);
		e.json = event_json(device_id, "verdict", topic, cJSON_Duplicate(doc.get(), true));
		return e;
	}
	switch (e.type) {
	case 1:
		if (topic != t.dev2app)
			return std::nullopt; // the same heartbeat also goes to the bare identifier
		e.kind = "heartbeat";
		e.line = "heartbeat V " + shown(text_of(body, "V")) + "  I " + shown(text_of(body, "I")) + "  Tem " +
			 shown(text_of(body, "Tem")) + "  ip " + shown(text_of(body, "ip")) + "  version " +
			 version_shown(text_of(body, "version"));
		break;
	case 3001: {
		e.kind = "audio";
		auto status = integer_in(cJSON_GetObjectItem(body, "status"), 0, STATUS_MAX);
		// -1 marks a status that is missing, not a whole number or out of range: 7 gives "audio 7
		// (idle)", 5000 gives "audio invalid (unknown status)".
		e.status = status ? static_cast<int>(*status) : -1;
		e.key = text_of(body, "key");
		const cJSON* volume = cJSON_GetObjectItem(body, "volume");
		e.line = "audio " + (status ? std::to_string(e.status) : std::string("invalid")) + " (" +
			 audio_status_text(e.status) + ")  link " + quoted(text_of(body, "audioLink")) + "  volume " +
			 (cJSON_IsNumber(volume) ? number_text(volume->valuedouble) : std::string("?"));
		break;
	}
	case 3003: {
		e.kind = "wifi-scan";
		e.line = "wifi scan: connected to " + quoted(text_of(body, "current_connected")) + "; in range:";
		const cJSON* list = cJSON_GetObjectItem(body, "available_wifi");
		// n picks the separator and tells whether anything was listed: two networks give "in
		// range: "home" 70, "guest" 40", and a missing or empty list gives "none".
		int n = 0;
		const cJSON* item = nullptr;
		cJSON_ArrayForEach(item, list) {
			const cJSON* strength = cJSON_GetObjectItem(item, "strength");
			e.line += (n++ ? ", " : " ") + quoted(text_of(item, "ssid")) + " " +
				  (cJSON_IsNumber(strength) ? number_text(strength->valuedouble) : std::string("?"));
		}
		if (n == 0)
			e.line += " none";
		break;
	}
	case 3004: {
		e.kind = "wifi-change";
		auto status = integer_in(cJSON_GetObjectItem(body, "wifi_status"), 0, STATUS_MAX);
		e.status = status ? static_cast<int>(*status) : -1;
		e.line = "wifi change " + (status ? std::to_string(e.status) : std::string("invalid")) + " (" +
			 wifi_status_text(e.status) + ")  now on " + quoted(text_of(body, "wifi_ssid"));
		break;
	}
	case 3006:
		// The token in "data" is the user's secret: it is neither shown nor passed on.
		e.kind = "verify";
		e.only_id = text_of(body, "only_id");
		// The token is handed over in Event::token alone; the line and the JSON leave it out.
		e.token = text_of(body, "data");
		e.line = "verification request only_id " + shown(e.only_id);
		break;
	// Unknown types still become events, so they can be shown.
	default:
		e.kind = "other";
		e.line = "message type " + std::to_string(e.type);
		break;
	}
	// The data is built anew from harmless fields, because a copy of the message would carry the
	// token.
	if (e.kind == "verify") {
		cJSON* data = cJSON_CreateObject();
		cJSON_AddStringToObject(data, "only_id", e.only_id.c_str());
		cJSON_AddNumberToObject(data, "message_type", 3006);
		e.json = event_json(device_id, e.kind.c_str(), topic, data);
	} else {
		// Duplicated because event_json takes ownership of its data while doc still frees the
		// original.
		e.json = event_json(device_id, e.kind.c_str(), topic, cJSON_Duplicate(doc.get(), true));
	}
	return e;
}

} // namespace vctl
