// The viewer's link to the broker.
#include "device_link.h"

#include <cJSON.h>
#include <mosquitto.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace simviewer {
namespace {

// A heartbeat is a few hundred bytes; anything far larger is not one.
constexpr int MAX_PAYLOAD = 16384;

// A device id as it stands in a topic: 1 to 32 printable characters without a separator.
bool plausible_id(const std::string& id)
{
	if (id.empty() || id.size() > 32)
		return false;
	for (unsigned char c : id)
		if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#')
			return false;
	return true;
}

// A field that is missing or not a string gives an empty text instead of an error, so a heartbeat
// without "Tem", or with a number such as 12.5 in "V", is still taken with that field blank.
std::string text_of(const cJSON* object, const char* name)
{
	const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
	return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

void init_library()
{
	// The library's global setup is not safe to run from two threads at once; the flag lets
	// several links in one process share a single call.
	static std::once_flag once;
	std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

bool DeviceLink::apply_message(ViewerState& state, const std::string& topic, const std::string& payload)
{
	std::string id;
	bool angle;
	// rfind with position 0 is a prefix test. The id is what follows the prefix: "dev2app/abc" is
	// cut after 8 characters and leaves "abc", "dev_rtinfo/abc" after 11.
	if (topic.rfind("dev2app/", 0) == 0) {
		id = topic.substr(8);
		angle = false;
	} else if (topic.rfind("dev_rtinfo/", 0) == 0) {
		id = topic.substr(11);
		angle = true;
	} else {
		return false;
	}
	if (!plausible_id(id) || payload.size() > MAX_PAYLOAD)
		return false;
	// The owner frees the whole tree on every return below; the items looked up later are borrowed
	// from it and must not outlive it.
	std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(payload.data(), payload.size()),
							     cJSON_Delete);
	if (!doc || !cJSON_IsObject(doc.get()))
		return false;
	if (angle) {
		// A number too large for a double, such as 1e999, parses as infinity, hence the finite
		// check beside the type check.
		const cJSON* value = cJSON_GetObjectItemCaseSensitive(doc.get(), "angle");
		if (text_of(doc.get(), "type") != "tank_angle" || !cJSON_IsNumber(value) || !std::isfinite(value->valuedouble))
			return false;
		state.turret_angle(id, value->valuedouble);
		return true;
	}
	const cJSON* head = cJSON_GetObjectItemCaseSensitive(doc.get(), "head");
	// cJSON looks up a name in a null object as null, and null is not a number, so a message
	// without "head" is refused here without a check of its own.
	const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
	const cJSON* body = cJSON_GetObjectItemCaseSensitive(doc.get(), "body");
	if (!cJSON_IsNumber(type) || type->valueint != 1 || !cJSON_IsObject(body))
		return false;
	Heartbeat beat;
	beat.ip = text_of(body, "ip");
	beat.voltage = text_of(body, "V");
	beat.current = text_of(body, "I");
	beat.temperature = text_of(body, "Tem");
	beat.version = text_of(body, "version");
	state.heartbeat(id, beat);
	return true;
}

bool DeviceLink::start(const BrokerSettings& settings)
{
	// Port 0 counts as success with client_ left null, which also makes stop() return at once.
	if (settings.port <= 0)
		return true;
	init_library();
	// A broker closes the older of two connections with the same client id; the process id keeps
	// viewers that run side by side apart.
	std::string client_id = "vehicled-viewer-" + std::to_string(getpid());
	client_ = mosquitto_new(client_id.c_str(), true, this);
	if (!client_)
		return false;
	// The loop runs in this class's own thread, not one the library starts, so the library has to
	// be told that other threads call into the client too.
	mosquitto_threaded_set(client_, true);
	mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_connect_callback_set(client_, on_connect);
	mosquitto_disconnect_callback_set(client_, on_disconnect);
	mosquitto_message_callback_set(client_, on_message);
	mosquitto_reconnect_delay_set(client_, 1, 5, false);
	if (!settings.user.empty())
		mosquitto_username_pw_set(client_, settings.user.c_str(), settings.password.c_str());
	stopping_ = false;
	// The lambda holds its own copy of the settings, because run() reads them long after the
	// caller's object may be gone.
	thread_ = std::thread([this, settings] { run(settings); });
	return true;
}

// The library reconnects by itself once connected; a broker that is not there yet at the
// first try (the viewer may start before it) is tried again every second.
void DeviceLink::run(const BrokerSettings& settings)
{
	std::unique_lock<std::mutex> guard(lock_);
	while (!stopping_) {
		// Connecting and looping can block for as long as the link lasts, so the lock is released
		// meanwhile; otherwise stop() could not set the flag.
		guard.unlock();
		if (mosquitto_connect(client_, settings.host.c_str(), settings.port, 30) == MOSQ_ERR_SUCCESS)
			mosquitto_loop_forever(client_, 1000, 1);
		guard.lock();
		wake_.wait_for(guard, std::chrono::seconds(1), [this] { return stopping_; });
	}
}

void DeviceLink::stop()
{
	if (!client_)
		return;
	{
		// The order matters: the flag keeps run() from starting another round, the disconnect
		// makes the library's loop return, and the client is destroyed only after the thread that
		// uses it has been joined.
		std::lock_guard<std::mutex> guard(lock_);
		stopping_ = true;
	}
	wake_.notify_one();
	mosquitto_disconnect(client_);
	if (thread_.joinable())
		thread_.join();
	mosquitto_destroy(client_);
	client_ = nullptr;
}

void DeviceLink::on_connect(struct mosquitto* client, void* self, int rc)
{
	auto* link = static_cast<DeviceLink*>(self);
	if (rc != 0)
		return;
	// Subscribing in this callback, not once in start(), renews both topics after every reconnect;
	// the session is a clean one, so the broker keeps no subscriptions.
	mosquitto_subscribe(client, nullptr, "dev2app/+", 0);
	mosquitto_subscribe(client, nullptr, "dev_rtinfo/+", 0);
	link->state_.broker(true);
}

void DeviceLink::on_disconnect(struct mosquitto*, void* self, int)
{
	static_cast<DeviceLink*>(self)->state_.broker(false);
}

void DeviceLink::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg)
{
	if (!msg->topic || msg->payloadlen < 0)
		return;
	// The message belongs to the library and is valid only during the callback, so the payload is
	// copied, by length since it has no promised terminator.
	std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
	apply_message(static_cast<DeviceLink*>(self)->state_, msg->topic, payload);
}

} // namespace simviewer
