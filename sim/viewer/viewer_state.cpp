// What the viewer knows of the simulated vehicle, as JSON events.
#include "viewer_state.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace simviewer {
namespace {

// The event list a page opens with: the last changes before it joined.
constexpr size_t RECENT_EVENTS = 200;

// JSON has no NaN or infinity, so those become null. Finite values keep six significant digits:
// 12.3456789 is written as 12.3457.
std::string number(double value)
{
	if (!std::isfinite(value))
		return "null";
	char text[32];
	std::snprintf(text, sizeof text, "%.6g", value);
	return text;
}

std::string pin_json(const PinView& p)
{
	return "{\"pin\":" + std::to_string(p.pin) + ",\"name\":" + json_string(p.name) + ",\"mode\":" +
	       std::to_string(p.mode) + ",\"level\":" + std::to_string(p.level) + ",\"range\":" + std::to_string(p.range) +
	       ",\"value\":" + std::to_string(p.value) + ",\"soft\":" + (p.soft ? "true" : "false") +
	       ",\"soft_range\":" + std::to_string(p.soft_range) + ",\"duty\":" + std::to_string(p.duty) + "}";
}

} // namespace

std::string json_string(const std::string& text)
{
	// The loop reads unsigned char so that bytes from 0x80 up do not turn negative and pass for
	// control characters. UTF-8 sequences are copied through byte by byte.
	std::string out = "\"";
	for (unsigned char c : text) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if (c < 0x20) {
				char esc[8];
				std::snprintf(esc, sizeof esc, "\\u%04x", c);
				out += esc;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
}

// Milliseconds since the Unix epoch. This is the settable system clock, so two successive stamps
// may go backwards.
int64_t wall_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The caller holds lock_ from changing the state until this returns, so events reach the queues in
// the order of the changes. With keep set, the event also enters the list that later snapshots
// carry. It is stored there as bare JSON, because only the live copy needs the Server-Sent Events
// framing.
void ViewerState::publish_locked(const std::string& json, bool keep)
{
	if (keep) {
		recent_.push_back(json);
		// The 201st entry pushes out the oldest one.
		if (recent_.size() > RECENT_EVENTS)
			recent_.pop_front();
	}
	hub_.publish(sse_message(json));
}

std::string ViewerState::model_locked() const
{
	if (!model_.empty())
		return model_;
	// A board that was not told its model: the device id's characters 2 to 5 name it.
	if (device_id_.size() >= 6)
		return device_id_.substr(2, 4);
	return "";
}

// Begins a new board session without telling the pages. The old pins go, board_pin() then fills in
// the new ones, and linked_ stays false until board_ready() announces the result.
void ViewerState::board_hello(long pid, const std::string& model)
{
	std::lock_guard<std::mutex> guard(lock_);
	pid_ = pid;
	// A lone dash means the board has no model, which lets model_locked() fall back to the device
	// id.
	model_ = model == "-" ? "" : model;
	pins_.clear();
	linked_ = false;
}

void ViewerState::board_pin(const PinView& pin)
{
	std::lock_guard<std::mutex> guard(lock_);
	pins_[pin.pin] = pin;
}

void ViewerState::board_ready()
{
	std::lock_guard<std::mutex> guard(lock_);
	linked_ = true;
	publish_locked("{\"t\":\"board\",\"ms\":" + std::to_string(wall_ms()) + ",\"linked\":true,\"pid\":" +
			       std::to_string(pid_) + "}", true);
	// Pages already open get the whole pin set this way, since board_pin() sends no events. It is
	// not kept: a snapshot contains the event list, so kept snapshots would nest inside later
	// ones.
	publish_locked(snapshot_locked(), false);
}

void ViewerState::board_change(int64_t us, const std::string& call, int pin, const std::string& name,
			       const std::vector<long>& args)
{
	std::lock_guard<std::mutex> guard(lock_);
	// A pin not seen before is created here with its default values.
	PinView& p = pins_[pin];
	p.pin = pin;
	p.name = name;
	// A missing argument reads as 0 instead of running past the end of args.
	auto arg = [&](size_t i) { return i < args.size() ? args[i] : 0L; };
	if (call == "pinMode")
		p.mode = static_cast<int>(arg(0));
	else if (call == "digitalWrite")
		p.level = arg(0) ? 1 : 0;
	else if (call == "pwmSetRange")
		p.range = arg(0);
	else if (call == "pwmWrite")
		p.value = arg(0);
	else if (call == "softPwmCreate") {
		// The arguments are the starting duty and then the range, so {0, 100} sets duty 0 and
		// soft_range 100.
		p.soft = true;
		p.duty = arg(0);
		p.soft_range = arg(1);
	} else if (call == "softPwmWrite")
		p.duty = arg(0);
	std::string list = "[";
	for (size_t i = 0; i < args.size(); i++)
		list += (i ? "," : "") + std::to_string(args[i]);
	list += "]";
	// A call that matches no branch above is still published, with the pin as it stood. Here ms
	// comes from the caller's us, rounded down (1234567 gives 1234), and not from wall_ms().
	publish_locked("{\"t\":\"pin\",\"us\":" + std::to_string(us) + ",\"ms\":" + std::to_string(us / 1000) +
			       ",\"call\":" + json_string(call) + ",\"args\":" + list + ",\"p\":" + pin_json(p) + "}",
		       call != "pwmSetClock");
}

void ViewerState::board_gone()
{
	std::lock_guard<std::mutex> guard(lock_);
	// A board that said hello but never became ready has a nonzero pid_, so its loss is still
	// reported. The pins remain, and snapshots go on showing their last state.
	if (!linked_ && pid_ == 0)
		return;
	linked_ = false;
	publish_locked("{\"t\":\"board\",\"ms\":" + std::to_string(wall_ms()) + ",\"linked\":false,\"pid\":" +
			       std::to_string(pid_) + "}", true);
}

void ViewerState::heartbeat(const std::string& id, const Heartbeat& beat)
{
	std::lock_guard<std::mutex> guard(lock_);
	// Set before the event is built, because model_locked() may derive the model from this id.
	device_id_ = id;
	beat_ = beat;
	beat_ms_ = wall_ms();
	// Not kept, as regular heartbeats would push the real changes out of the bounded event list.
	publish_locked("{\"t\":\"heartbeat\",\"ms\":" + std::to_string(beat_ms_) + ",\"id\":" + json_string(id) +
			       ",\"model\":" + json_string(model_locked()) + ",\"ip\":" + json_string(beat.ip) +
			       ",\"V\":" + json_string(beat.voltage) + ",\"I\":" + json_string(beat.current) +
			       ",\"Tem\":" + json_string(beat.temperature) + ",\"version\":" + json_string(beat.version) + "}",
		       false);
}

void ViewerState::turret_angle(const std::string& id, double degrees)
{
	std::lock_guard<std::mutex> guard(lock_);
	device_id_ = id;
	// The first angle counts as changed even when it is 0, the initial value of angle_. The
	// comparison is exact, with no tolerance.
	bool changed = !has_angle_ || angle_ != degrees;
	has_angle_ = true;
	angle_ = degrees;
	angle_ms_ = wall_ms();
	publish_locked("{\"t\":\"angle\",\"ms\":" + std::to_string(angle_ms_) + ",\"angle\":" + number(degrees) +
			       ",\"changed\":" + (changed ? "true" : "false") + "}", false);
}

void ViewerState::broker(bool connected)
{
	std::lock_guard<std::mutex> guard(lock_);
	// Only transitions are published. broker_ starts false, so a first report of no connection
	// sends nothing.
	if (broker_ == connected)
		return;
	broker_ = connected;
	publish_locked("{\"t\":\"broker\",\"ms\":" + std::to_string(wall_ms()) + ",\"connected\":" +
			       (connected ? "true" : "false") + "}", true);
}

void ViewerState::world(const WorldView& world)
{
	std::lock_guard<std::mutex> guard(lock_);
	if (world == world_)
		return;
	world_ = world;
	publish_locked("{\"t\":\"world\",\"ms\":" + std::to_string(wall_ms()) + ",\"wifi\":" + json_string(world.wifi) +
			       ",\"browser\":" + (world.browser ? "true" : "false") + ",\"url\":" + json_string(world.url) +
			       ",\"playing\":" + (world.playing ? "true" : "false") + ",\"clip\":" + json_string(world.clip) + "}",
		       true);
}

void ViewerState::inputs(const std::map<std::string, double>& values)
{
	std::lock_guard<std::mutex> guard(lock_);
	// An unchanged set sends nothing, so repeated calls with the same readings leave the event
	// list alone. A changed one replaces the whole map, and a key that is absent from values
	// disappears.
	if (values == inputs_)
		return;
	inputs_ = values;
	std::string json = "{\"t\":\"inputs\",\"ms\":" + std::to_string(wall_ms()) + ",\"values\":{";
	bool first = true;
	for (const auto& [key, value] : values) {
		json += (first ? "" : ",") + json_string(key) + ":" + number(value);
		first = false;
	}
	publish_locked(json + "}}", true);
}

std::shared_ptr<ViewerQueue> ViewerState::join()
{
	std::lock_guard<std::mutex> guard(lock_);
	// lock_ is held across both steps: an event published between building the snapshot and
	// joining the hub would otherwise be missing from both.
	return hub_.join(sse_message(snapshot_locked()));
}

std::string ViewerState::snapshot_json() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return snapshot_locked();
}

// Needs lock_ held. It is separate from snapshot_json() because board_ready() and join() already
// own the mutex, which cannot be locked twice by one thread.
std::string ViewerState::snapshot_locked() const
{
	std::string json = "{\"t\":\"snapshot\",\"ms\":" + std::to_string(wall_ms()) + ",\"model\":" +
			   json_string(model_locked()) + ",\"linked\":" + (linked_ ? "true" : "false") +
			   ",\"pid\":" + std::to_string(pid_) + ",\"pins\":[";
	bool first = true;
	for (const auto& [n, p] : pins_) {
		json += (first ? "" : ",") + pin_json(p);
		first = false;
	}
	// Before the first heartbeat the texts are empty and ms is 0; before the first angle, angle is
	// null, which tells it apart from a real 0.
	json += "],\"device\":{\"id\":" + json_string(device_id_) + ",\"broker\":" + (broker_ ? "true" : "false") +
		",\"ms\":" + std::to_string(beat_ms_) + ",\"ip\":" + json_string(beat_.ip) + ",\"V\":" +
		json_string(beat_.voltage) + ",\"I\":" + json_string(beat_.current) + ",\"Tem\":" +
		json_string(beat_.temperature) + ",\"version\":" + json_string(beat_.version) + ",\"angle\":" +
		(has_angle_ ? number(angle_) : "null") + ",\"angle_ms\":" + std::to_string(angle_ms_) + "}";
	json += ",\"world\":{\"wifi\":" + json_string(world_.wifi) + ",\"browser\":" + (world_.browser ? "true" : "false") +
		",\"url\":" + json_string(world_.url) + ",\"playing\":" + (world_.playing ? "true" : "false") +
		",\"clip\":" + json_string(world_.clip) + "}";
	json += ",\"inputs\":{";
	first = true;
	for (const auto& [key, value] : inputs_) {
		json += (first ? "" : ",") + json_string(key) + ":" + number(value);
		first = false;
	}
	json += "},\"events\":[";
	first = true;
	for (const auto& e : recent_) {
		// Entries are already complete JSON objects, so they go in without quoting, oldest first.
		json += (first ? "" : ",") + e;
		first = false;
	}
	return json + "]}";
}

} // namespace simviewer
