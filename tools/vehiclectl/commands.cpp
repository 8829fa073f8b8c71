// watch, drive, pin, the requests and the back-end player.
#include "commands.h"

#include <cstdio>
#include <functional>
#include <ctime>
#include <iostream>
#include <random>
#include <termios.h>
#include <unistd.h>

namespace vctl {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs each command over a Session by publishing to the device's topic and reading events back
// from the link. drive and pin share repeat, which sends at a fixed rate and waits for no answer.
// The requests of run_request subscribe first through prepare_answers, publish once, then let
// await or await_restart pick the matching event before a deadline. watch and backend loop over
// incoming messages themselves. The waiting loops test stop() on each pass, because Link::next may
// return empty before its deadline. Argument checks are left to parse_command_line.
constexpr milliseconds REQUEST_TIMEOUT{5000};
constexpr milliseconds SCAN_TIMEOUT{30000};      // nmcli lists the networks: seconds on a busy board
constexpr milliseconds WIFI_TIMEOUT{180000};     // a change waits 15 s, 30 s and more, or reboots
constexpr milliseconds PLAY_TIMEOUT{60000};      // the answer comes when the clip has ended
constexpr milliseconds RESTART_TIMEOUT{180000};  // a board's reboot and start-up
constexpr milliseconds FLUSH_TIMEOUT{2000};
constexpr milliseconds RETAINED_GRACE{300};

std::string random_text(size_t n)
{
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	std::random_device rd;
	std::string out;
	// 62 is 26 + 26 + 10, the characters without the terminating zero, which sizeof alphabet would
	// count too.
	for (size_t i = 0; i < n; i++)
		out += alphabet[rd() % 62];
	return out;
}

std::string seconds_text(milliseconds d)
{
	// %g drops trailing zeros: 5000 ms prints as "5 s" and 1500 ms as "1.5 s".
	char buf[32];
	std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
	return buf;
}

// Sends make() at the rate until the duration ends or a stop comes; one command when once.
int repeat(Session& s, const std::function<std::string()>& make, const std::string& what, bool once)
{
	// At 10 Hz this is 100,000,000 ns. Nanoseconds keep rates that do not divide a second evenly,
	// such as 3 Hz, from losing much to truncation.
	auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / s.opt.rate_hz));
	auto start = clock::now();
	// Without --for the end lies at the largest time point, so only a stop or a failed publish
	// ends the loop.
	auto end = s.opt.duration ? start + *s.opt.duration : clock::time_point::max();
	if (s.opt.rate_hz < 2.5 && !once)
		std::fprintf(stderr, "vehiclectl: below 2.5 Hz the device's watchdog stops the vehicle between commands\n");
	long sent = 0;
	auto next = start;
	while (!stop().requested()) {
		if (!s.link.publish(s.topics.app2dev, make()))
			return fail("lost the broker after " + std::to_string(sent) + " commands: " + s.link.lost_reason());
		sent++;
		if (once)
			break;
		// The schedule advances from the planned time, not from now, so the time spent publishing
		// does not add up to drift. With --for 1s at 10 Hz commands go out at 0, 100, ... 900 ms:
		// ten of them, since the one due at 1000 ms meets the end. The first is sent however short
		// the duration is.
		next += std::chrono::duration_cast<clock::duration>(period);
		if (next >= end)
			break;
		if (stop().wait_until(next))
			break;
	}
	// publish only hands the command to the library; without this wait the process could exit with
	// the last ones still unsent.
	bool flushed = s.link.flush(FLUSH_TIMEOUT);
	auto took = std::chrono::duration_cast<milliseconds>(clock::now() - start);
	std::printf("%s: %ld command%s sent to %s in %s%s\n", what.c_str(), sent, sent == 1 ? "" : "s",
		    s.device.c_str(), seconds_text(took).c_str(),
		    once ? "" : "; the device's watchdog sets neutral about 0.5 s after the last");
	std::fflush(stdout);
	if (!flushed)
		return fail("not every command left before the link closed: " + s.link.lost_reason());
	return 0;
}

void print_event(const Session& s, const Event& e)
{
	if (s.opt.json) {
		std::string line = e.json;
		// The time is spliced in after the opening brace: {"a":1} becomes {"time":"...","a":1}.
		// Text that does not start with a brace is printed unchanged.
		if (!line.empty() && line[0] == '{')
			line = "{\"time\":\"" + clock_text() + "\"," + line.substr(1);
		std::printf("%s\n", line.c_str());
	} else {
		std::printf("%s %s %s\n", clock_text().c_str(), e.device.c_str(), e.line.c_str());
	}
	// Standard output is block buffered when it goes to a pipe, so without this a reader would see
	// events late and in batches.
	std::fflush(stdout);
}

// Reads the device's messages until done() says so, the deadline passes or a stop comes.
// Returns the event that satisfied done().
std::optional<Event> await(Session& s, clock::time_point deadline, const std::function<bool(const Event&)>& done,
			   const std::function<void(const Event&)>& seen = nullptr)
{
	while (!stop().requested()) {
		auto m = s.link.next(deadline);
		if (!m) {
			// An empty result before the deadline means the wait was cut short by Link::wake;
			// going round again tests the stop request.
			if (clock::now() >= deadline)
				return std::nullopt;
			continue;
		}
		// Presence is read on the named device's state topic, and also on the new one of a rename.
		std::string id = device_of_topic(m->topic);
		if (id.empty())
			continue;
		auto e = read_event(id, m->topic, m->payload);
		// The broker replays a retained presence on subscription. Taken as news, an old "online"
		// could be mistaken for the outcome of the request.
		if (!e || (m->retained && e->kind == "presence"))
			continue; // the state before the request, not an answer to it
		// seen gets each event before done judges it, including the one that ends the wait.
		if (seen)
			seen(*e);
		if (done(*e))
			return e;
	}
	return std::nullopt;
}

// Subscribes to the device's answers and reads its retained presence. Empty, or the error.
std::string prepare_answers(Session& s, std::vector<std::string> extra = {})
{
	// Callers subscribe before they publish, so that a quick answer cannot arrive ahead of the
	// subscription and be lost.
	std::vector<std::string> topics = {s.topics.pure, s.topics.state};
	topics.insert(topics.end(), extra.begin(), extra.end());
	if (!s.link.subscribe(topics, REQUEST_TIMEOUT))
		return "the broker did not acknowledge the subscriptions";
	// Retained messages follow the subscription within moments but nothing marks their end, hence
	// a fixed window. Other messages read in it are dropped, which is harmless as no request has
	// been sent yet. No retained state at all counts as reachable.
	auto end = clock::now() + RETAINED_GRACE;
	for (;;) {
		auto m = s.link.next(end);
		if (!m)
			break;
		if (m->retained && m->topic == s.topics.state && m->payload == "offline")
			return s.device + " is offline (the broker holds its last will)";
	}
	return "";
}

std::string read_secret_line()
{
	// Prompt and echo handling apply only to a terminal; from a pipe the line is read silently.
	// The prompt goes to stderr to keep stdout for results.
	bool tty = isatty(STDIN_FILENO);
	struct termios old{};
	if (tty) {
		std::fprintf(stderr, "pass phrase: ");
		std::fflush(stderr);
		tcgetattr(STDIN_FILENO, &old);
		struct termios quiet = old;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
	}
	std::string line;
	std::getline(std::cin, line);
	if (tty) {
		// Puts back the saved settings, as the terminal outlives the process and would stay
		// without echo. The newline stands in for the one the user typed unseen.
		tcsetattr(STDIN_FILENO, TCSANOW, &old);
		std::fprintf(stderr, "\n");
	}
	// getline removes only the \n, so a line with a CRLF ending would carry the \r into the pass
	// phrase.
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	return line;
}

std::string now_date()
{
	std::time_t t = std::time(nullptr);
	struct tm tm;
	localtime_r(&t, &tm);
	char buf[16];
	// Local time in the twelve-digit form that parse_command_line demands of a typed date; with
	// the terminating zero it takes 13 of the 16 bytes.
	std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
	return buf;
}

int no_answer(const Session& s, milliseconds timeout, const char* what)
{
	if (stop().requested())
		return fail("stopped before " + s.device + " answered");
	return fail("no " + std::string(what) + " from " + s.device + " within " + seconds_text(timeout) +
		    " (is it online? vehiclectl watch shows what it sends)");
}

// Reboot and rename: the device leaves the broker (its will or its own "offline"), then
// comes back, under new_id after a rename.
int await_restart(Session& s, const std::string& new_id, milliseconds timeout)
{
	// One deadline covers both halves, going down and coming back.
	auto deadline = clock::now() + timeout;
	bool down = false;
	auto e = await(s, deadline, [&](const Event& ev) {
		if (ev.kind != "presence")
			return false;
		// The first offline only sets the flag and returns false, so the wait goes on. An online
		// counts only after it: when renaming a to b, "a offline" then "b online" succeeds, while
		// "b online" alone does not. For a reboot both identifiers are the same.
		if (ev.device == s.device && ev.status == 0 && !down) {
			down = true;
			std::printf("%s %s offline: restarting\n", clock_text().c_str(), s.device.c_str());
			std::fflush(stdout);
			return false;
		}
		return down && ev.device == new_id && ev.status == 1;
	});
	if (e) {
		std::printf("%s %s online\n", clock_text().c_str(), new_id.c_str());
		return 0;
	}
	// Never having gone offline is reported as no answer, which also covers a stop; the text below
	// is for a device that left and did not return in time.
	if (!down)
		return no_answer(s, timeout, "answer");
	return fail(s.device + " went offline but " + new_id + " was not back online within " + seconds_text(timeout));
}

} // namespace

std::string command_token(const Options& o)
{
	return o.token.empty() ? "vehiclectl-" + random_text(16) : o.token;
}

int64_t token_expiry()
{
	return static_cast<int64_t>(std::time(nullptr)) + 3600;
}

int run_watch(Session& s)
{
	if (!s.link.subscribe({s.topics.dev2app, s.topics.pure, s.topics.rtinfo, s.topics.state}, REQUEST_TIMEOUT))
		return fail("the broker did not acknowledge the subscriptions");
	auto end = s.opt.duration ? clock::now() + *s.opt.duration : clock::time_point::max();
	int generation = s.link.generation();
	while (!stop().requested()) {
		auto m = s.link.next(end);
		// The link raises its generation on each connect and each loss, so any difference means a
		// change since the last pass, and connected() tells where it ended. A loss and a return
		// between two passes print only the second message.
		if (s.link.generation() != generation) {
			generation = s.link.generation();
			if (s.link.connected())
				std::fprintf(stderr, "vehiclectl: broker link regained\n");
			else
				std::fprintf(stderr, "vehiclectl: broker link lost (%s); reconnecting\n", s.link.lost_reason().c_str());
		}
		if (!m) {
			if (clock::now() >= end)
				break;
			continue;
		}
		if (auto e = read_event(s.device, m->topic, m->payload))
			print_event(s, *e);
	}
	return 0;
}

int run_drive(Session& s)
{
	// Both dereferences rely on parse_command_line having checked the word and the range.
	Direction d = *direction_named(s.opt.args[0]);
	int val = static_cast<int>(*parse_number(s.opt.args[1], 0, 255));
	// Taken once, outside the lambda, so that all commands of the run carry the same token. A
	// fresh one for each command would make the device ask the back-end every time.
	std::string token = command_token(s.opt);
	int64_t expiry = token_expiry();
	char what[96];
	std::snprintf(what, sizeof what, "drive %s %d at %g Hz", direction_name(d), val, s.opt.rate_hz);
	return repeat(s, [&] { return drive_command(token, expiry, d, val); }, what, false);
}

int run_pin(Session& s)
{
	int pin = static_cast<int>(*parse_number(s.opt.args[0], 0, 255));
	bool on = s.opt.args[1] == "on";
	std::string token = command_token(s.opt);
	int64_t expiry = token_expiry();
	std::string what = "pin " + std::to_string(pin) + (on ? " on" : " off");
	// Without --for the last argument is true and a single command goes out; with it the command
	// repeats at --rate.
	return repeat(s, [&] { return pin_command(token, expiry, pin, on); }, what, !s.opt.duration);
}

int run_request(Session& s)
{
	const std::string& c = s.opt.command;
	std::string new_id = c == "rename" ? s.opt.args[0] : s.device;
	// After a rename the device reports under its new identifier, whose state topic has to be
	// subscribed as well before the request leaves.
	std::vector<std::string> extra;
	if (c == "rename")
		extra.push_back(topics_of(new_id).state);
	std::string passphrase;
	// Read before subscribing, so the time spent typing falls outside the deadlines.
	if (c == "wifi") {
		passphrase = s.opt.args[1];
		if (passphrase == "-")
			passphrase = read_secret_line();
	}
	if (std::string err = prepare_answers(s, extra); !err.empty())
		return fail(err);

	std::string request;
	milliseconds timeout = REQUEST_TIMEOUT;
	// The play request's key comes back in its report: it tells our clip's end from another's.
	std::string key = "vehiclectl-" + random_text(8);
	if (c == "scan") {
		request = scan_request();
		timeout = s.timeout_or(SCAN_TIMEOUT);
	} else if (c == "wifi") {
		request = wifi_request(s.opt.args[0], passphrase);
		timeout = s.timeout_or(WIFI_TIMEOUT);
	} else if (c == "play") {
		request = play_request(s.opt.args[0], key, s.opt.volume.value_or(0.8));
		timeout = s.timeout_or(PLAY_TIMEOUT);
	} else if (c == "rename") {
		request = rename_request(new_id, s.opt.args[1] == "now" ? now_date() : s.opt.args[1]);
		timeout = s.timeout_or(RESTART_TIMEOUT);
	} else if (c == "reboot") {
		request = reboot_request();
		timeout = s.timeout_or(RESTART_TIMEOUT);
	} else {
		request = camera_reload_request();
	}
	if (!s.link.publish(s.topics.app2dev, request))
		return fail("lost the broker: " + s.link.lost_reason());
	// A request still in the library's queue would make the wait for an answer pointless, so a
	// failed flush ends here.
	if (!s.link.flush(FLUSH_TIMEOUT))
		return fail("the request did not leave: " + s.link.lost_reason());

	if (c == "camera-reload") {
		// The device does not answer a reload; it was online when the request left.
		std::printf("camera reload sent to %s (the device sends no answer to it)\n", s.device.c_str());
		return 0;
	}
	if (c == "reboot" || c == "rename")
		return await_restart(s, new_id, timeout);

	// The clock starts once the request has left, so connection and flush time do not shorten the
	// wait.
	auto deadline = clock::now() + timeout;
	if (c == "scan") {
		auto e = await(s, deadline, [](const Event& ev) { return ev.kind == "wifi-scan"; });
		if (!e)
			return no_answer(s, timeout, "scan result");
		std::printf("%s\n", e->line.c_str());
		return 0;
	}
	if (c == "play") {
		// Reports with another key belong to other clips, and status 0 does not end the wait. Of
		// the statuses that do, only 1 gives exit code 0.
		auto e = await(s, deadline, [&](const Event& ev) { return ev.kind == "audio" && ev.key == key && ev.status != 0; });
		if (!e)
			return no_answer(s, timeout, "playback report");
		std::printf("%s\n", e->line.c_str());
		return e->status == 1 ? 0 : EXIT_FAILED;
	}
	// wifi: the report, possibly after the reboot that a completed change makes.
	auto e = await(s, deadline, [](const Event& ev) { return ev.kind == "wifi-change"; }, [&](const Event& ev) {
		if (ev.kind == "presence" && ev.device == s.device) {
			std::printf("%s %s %s\n", clock_text().c_str(), s.device.c_str(),
				    ev.status == 1 ? "online" : "offline: restarting");
			std::fflush(stdout);
		}
	});
	if (!e)
		return no_answer(s, timeout, "Wi-Fi report");
	std::printf("%s\n", e->line.c_str());
	return e->status == 0 || e->status == 1 ? 0 : EXIT_FAILED;
}

int run_backend(Session& s)
{
	bool approve = s.opt.args[0] == "approve";
	// Without -d the back-end answers every device: their requests come on the bare identifier.
	std::string topic = s.opt.device.empty() ? "+" : s.opt.device;
	if (!s.link.subscribe({topic}, REQUEST_TIMEOUT))
		return fail("the broker did not acknowledge the subscription to " + topic);
	std::printf("answering verification requests of %s: %s\n", s.opt.device.empty() ? "every device" : s.opt.device.c_str(),
		    approve ? "approve" : "deny");
	std::fflush(stdout);
	auto end = s.opt.duration ? clock::now() + *s.opt.duration : clock::time_point::max();
	while (!stop().requested()) {
		auto m = s.link.next(end);
		if (!m) {
			if (clock::now() >= end)
				break;
			continue;
		}
		// The topic is the device's identifier and becomes part of the reply topic, so it must
		// pass the same test as one typed by the user.
		if (!valid_device_id(m->topic))
			continue;
		auto e = read_event(m->topic, m->topic, m->payload);
		// Requests without an only_id of 1 to 64 bytes are dropped without a reply.
		if (!e || e->kind != "verify" || e->only_id.empty() || e->only_id.size() > 64)
			continue;
		if (!s.link.publish("ser2dev/" + m->topic, verdict(e->only_id, approve)))
			return fail("lost the broker: " + s.link.lost_reason());
		// What came from the broker reaches the terminal without its control characters.
		std::string shown_id;
		for (unsigned char ch : e->only_id)
			shown_id += ch < 0x20 || ch == 0x7f ? '?' : static_cast<char>(ch);
		std::printf("%s %s only_id %s %s\n", clock_text().c_str(), m->topic.c_str(), shown_id.c_str(),
			    approve ? "approved" : "denied");
		std::fflush(stdout);
	}
	// The last verdicts may still be queued when the loop ends; the result does not change the
	// exit code.
	s.link.flush(FLUSH_TIMEOUT);
	return 0;
}

} // namespace vctl
