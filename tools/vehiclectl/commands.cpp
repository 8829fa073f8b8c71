// watch, drive, pin, the requests and the back-end player.
#include "commands.h"

#include "models.h"
#include "printable.h"
#include "verdicts.h"

#include <cstdio>
#include <functional>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <random>
#include <thread>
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

// Reads what came in until the deadline (or a stop), feeding the watcher; until_confirmed
// ends it as soon as the back-end has accepted our token.
void listen(Session& s, Verdicts& w, clock::time_point deadline, bool until_confirmed = false)
{
	while (!stop().requested() && w.refused.empty() && w.offline.empty() && !(until_confirmed && w.confirmed)) {
		auto m = s.link.next(deadline);
		if (!m) {
			if (clock::now() >= deadline)
				return;
			continue;
		}
		if (m->retained)
			continue; // the state before we started, already judged
		std::string id = device_of_topic(m->topic);
		if (id != s.device)
			continue;
		if (auto e = read_event(id, m->topic, m->payload))
			w.see(s, *e);
	}
}

// The watchdog trips 400 to 500 ms after the last command: neutral is due by then.
constexpr milliseconds NEUTRAL_DUE{500};
// A verification request is answered by the back-end within moments; the device publishes it
// as it handles the command that asks.
constexpr milliseconds VERDICT_WAIT{1500};
constexpr milliseconds REQUEST_GRACE{500};

// Sends make() at the rate until the duration ends or a stop comes; count commands when
// count > 0, one when once. finish() (may be null) is sent once after the last (the tank's
// release). Claims nothing the device did not get: the device must be online, and a refusal
// of the token by the back-end, or the device going offline, ends the run with exit 1.
int repeat(Session& s, const std::function<std::string()>& make, const std::string& what, bool once, long count = 0,
	   const std::function<std::string()>& finish = nullptr, const std::string& after = "")
{
	auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / s.opt.rate_hz));
	auto start = clock::now();
	auto end = s.opt.duration && count == 0 ? start + *s.opt.duration : clock::time_point::max();
	if (s.opt.rate_hz < 2.5 && !once && count == 0)
		std::fprintf(stderr, "vehiclectl: below 2.5 Hz the device's watchdog stops the vehicle between commands\n");
	Verdicts w;
	w.token = command_token(s.opt);
	long sent = 0;
	auto next = start;
	auto last = start;
	while (!stop().requested()) {
		if (!s.link.publish(s.topics.app2dev, make()))
			return fail("lost the broker after " + std::to_string(sent) + " commands: " + s.link.lost_reason());
		sent++;
		last = clock::now();
		if (once || (count > 0 && sent >= count))
			break;
		next += std::chrono::duration_cast<clock::duration>(period);
		if (next >= end)
			break;
		listen(s, w, next);
		if (!w.refused.empty() || !w.offline.empty())
			break;
	}
	const bool interrupted = stop().requested();
	if (finish && s.link.publish(s.topics.app2dev, finish()))
		last = clock::now();
	bool flushed = s.link.flush(FLUSH_TIMEOUT);
	if (!interrupted && w.refused.empty() && w.offline.empty()) {
		// The last commands' requests and verdicts: a single command's request comes as the
		// device handles it, its verdict a moment later.
		listen(s, w, clock::now() + REQUEST_GRACE, true);
		if (w.waiting())
			listen(s, w, clock::now() + VERDICT_WAIT, true);
	}
	if (!w.refused.empty())
		return fail(w.refused + " (" + std::to_string(sent) + " sent)");
	if (!w.offline.empty())
		return fail(w.offline + " after " + std::to_string(sent) + " command" + (sent == 1 ? "" : "s"));
	if (interrupted) {
		// Ctrl-C: nothing more is sent; the exit waits for the moment the watchdog sets neutral.
		std::this_thread::sleep_until(last + NEUTRAL_DUE);
	}
	auto took = std::chrono::duration_cast<milliseconds>(last - start);
	std::printf("%s: %ld command%s sent to %s in %s%s\n", what.c_str(), sent, sent == 1 ? "" : "s",
		    s.device.c_str(), seconds_text(took).c_str(),
		    !after.empty() ? after.c_str()
		    : interrupted ? "; stopped by Ctrl-C, the device's watchdog has set neutral"
		    : once        ? ""
				  : "; the device's watchdog sets neutral about 0.5 s after the last");
	std::fflush(stdout);
	if (!flushed)
		return fail("not every command left before the link closed: " + s.link.lost_reason());
	if (interrupted)
		return EXIT_INTERRUPTED;
	if (!w.confirmed) {
		std::fprintf(stderr, "vehiclectl: sent, not confirmed: %s\n", w.unconfirmed(s, "within " + std::to_string(VERDICT_WAIT.count()) + " ms").c_str());
		return EXIT_UNCONFIRMED;
	}
	return 0;
}

void print_event(const Session& s, const Event& e)
{
	if (s.opt.json) {
		std::string line = e.json;
		if (!line.empty() && line[0] == '{')
			line = "{\"time\":\"" + iso_time() + "\"," + line.substr(1);
		std::printf("%s\n", line.c_str());
	} else {
		std::printf("%s %s %s\n", clock_text().c_str(), e.device.c_str(), e.line.c_str());
	}
	std::fflush(stdout);
}

// A long wait is never silent: one line on standard error when the request has left, then one
// every PROGRESS_EVERY naming what is awaited (standard output keeps the answer alone).
class Progress {
public:
	static constexpr milliseconds PROGRESS_EVERY{5000};
	Progress(std::string what, milliseconds timeout)
		: what_(std::move(what)), timeout_(timeout), start_(clock::now()), next_(start_ + PROGRESS_EVERY)
	{
	}
	void say(const std::string& line) const
	{
		std::fprintf(stderr, "vehiclectl: %s\n", line.c_str());
		std::fflush(stderr);
	}
	void waiting_for(std::string what) { what_ = std::move(what); }
	clock::time_point next() const { return next_; }
	void tick()
	{
		auto now = clock::now();
		if (now < next_)
			return;
		auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
		say("waiting for " + what_ + " (" + std::to_string(waited) + " s of " +
		    std::to_string(timeout_.count() / 1000) + " s)");
		while (next_ <= now)
			next_ += PROGRESS_EVERY;
	}

private:
	std::string what_;
	milliseconds timeout_;
	clock::time_point start_, next_;
};

// Ctrl-C during a wait: what was sent goes on on the device; the line says what.
int interrupted(const std::string& goes_on)
{
	std::fprintf(stderr, "vehiclectl: stopped by Ctrl-C: %s\n", goes_on.c_str());
	return EXIT_INTERRUPTED;
}

// Reads the device's messages until done() says so, the deadline passes or a stop comes.
// Returns the event that satisfied done().
std::optional<Event> await(Session& s, clock::time_point deadline, const std::function<bool(const Event&)>& done,
			   const std::function<void(const Event&)>& seen = nullptr, Progress* progress = nullptr)
{
	while (!stop().requested()) {
		auto m = s.link.next(progress ? std::min(deadline, progress->next()) : deadline);
		if (progress)
			progress->tick();
		if (!m) {
			if (clock::now() >= deadline)
				return std::nullopt;
			continue;
		}
		// Presence is read on the named device's state topic, and also on the new one of a rename.
		std::string id = device_of_topic(m->topic);
		if (id.empty())
			continue;
		auto e = read_event(id, m->topic, m->payload);
		if (!e || (m->retained && e->kind == "presence"))
			continue; // the state before the request, not an answer to it
		if (seen)
			seen(*e);
		if (done(*e))
			return e;
	}
	return std::nullopt;
}

// Subscribes to more topics than the device's own (the new identifier's after a rename).
std::string prepare_answers(Session& s, const std::vector<std::string>& extra)
{
	if (!extra.empty() && !s.link.subscribe(extra, REQUEST_TIMEOUT))
		return "the broker did not acknowledge the subscriptions";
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

int no_answer(const Session& s, milliseconds timeout, const char* what, const std::string& goes_on)
{
	if (stop().requested())
		return interrupted(goes_on);
	return fail("no " + std::string(what) + " from " + s.device + " within " + seconds_text(timeout) +
		    " (is it online? vehiclectl watch shows what it sends)");
}

// Reboot and rename: the device leaves the broker (its will or its own "offline"; with
// presence off, its heartbeats stop), then comes back, under new_id after a rename (its
// presence, or its first heartbeat).
int await_restart(Session& s, const std::string& new_id, milliseconds timeout, Progress& progress)
{
	progress.waiting_for(s.device + " to go offline for its restart");
	auto deadline = clock::now() + timeout;
	bool down = false;
	auto last_heartbeat = clock::now();
	auto say_down = [&](const char* why) {
		down = true;
		std::printf("%s %s offline: restarting%s\n", clock_text().c_str(), s.device.c_str(), why);
		std::fflush(stdout);
		progress.waiting_for(new_id + " to come back online");
	};
	std::optional<Event> e;
	while (!e && !stop().requested() && clock::now() < deadline) {
		// Without presence, silence past a heartbeat window and a half says the device is down.
		auto silent_at = last_heartbeat + HEARTBEAT_WAIT + HEARTBEAT_WAIT / 2;
		auto until = down || s.seen == Seen::presence ? deadline : std::min(deadline, silent_at);
		e = await(s, until, [&](const Event& ev) {
			if (ev.kind == "heartbeat" && ev.device == s.device && !down)
				last_heartbeat = clock::now();
			if (ev.kind == "presence" && ev.device == s.device && ev.status == 0 && !down) {
				say_down("");
				return false;
			}
			bool back = ev.device == new_id && ((ev.kind == "presence" && ev.status == 1) || ev.kind == "heartbeat");
			// A renamed device's new identifier is heard only after its restart.
			return back && (down || new_id != s.device);
		}, nullptr, &progress);
		if (!e && !down && s.seen != Seen::presence && clock::now() >= silent_at)
			say_down(" (its heartbeats stopped)");
	}
	if (e) {
		std::printf("%s %s online%s\n", clock_text().c_str(), new_id.c_str(),
			    e->kind == "heartbeat" ? " (heartbeat heard)" : "");
		return 0;
	}
	if (stop().requested())
		return interrupted(s.device + " goes on with its restart" +
				   (new_id != s.device ? " and comes back as " + new_id : std::string()));
	if (!down)
		return no_answer(s, timeout, "answer", "");
	return fail(s.device + " went offline but " + new_id + " was not back online within " + seconds_text(timeout));
}

} // namespace

std::string command_token(const Options& o)
{
	// One token for the whole run: the commands and the watch on their verdicts share it.
	static const std::string made = "vehiclectl-" + random_text(16);
	return o.token.empty() ? made : o.token;
}

int64_t token_expiry()
{
	return static_cast<int64_t>(std::time(nullptr)) + 3600;
}

namespace {

// Folds repeats: a line equal to the last one shown for its device and kind is counted, not
// shown; the count comes out when the value changes, every FOLD_REPORT, and at the end.
class Folder {
public:
	explicit Folder(const Session& s) : s_(s) {}
	void event(const Event& e)
	{
		auto key = e.device + "\n" + e.kind;
		auto& run = runs_[key];
		if (!s_.opt.all && e.kind != "presence" && run.shown && run.line == e.line) {
			if (run.repeats == 0)
				run.since = clock::now();
			run.repeats++;
			run.last = e;
			return;
		}
		report(run);
		run.shown = true;
		run.line = e.line;
		run.repeats = 0;
		print_event(s_, e);
	}
	// The counts of runs that have gone on for FOLD_REPORT (all of them when at_end).
	void tick(bool at_end)
	{
		auto now = clock::now();
		for (auto& [key, run] : runs_)
			if (run.repeats > 0 && (at_end || now - run.since >= FOLD_REPORT))
				report(run);
	}
	void forget()
	{
		tick(true);
		runs_.clear();
	}

private:
	static constexpr milliseconds FOLD_REPORT{10000};
	struct Run {
		bool shown = false;
		std::string line;
		long repeats = 0;
		clock::time_point since{};
		Event last;
	};
	void report(Run& run)
	{
		if (run.repeats == 0)
			return;
		const Event& e = run.last;
		if (s_.opt.json) {
			std::string line = e.json;
			if (!line.empty() && line[0] == '{')
				line = "{\"time\":\"" + iso_time() + "\",\"repeated\":" + std::to_string(run.repeats) + "," +
				       line.substr(1);
			std::printf("%s\n", line.c_str());
		} else {
			std::printf("%s %s %s (repeated %ld time%s)\n", clock_text().c_str(), e.device.c_str(), e.line.c_str(),
				    run.repeats, run.repeats == 1 ? "" : "s");
		}
		std::fflush(stdout);
		run.repeats = 0;
	}
	const Session& s_;
	std::map<std::string, Run> runs_;
};

void print_link(const Session& s, bool up, const std::string& why)
{
	if (s.opt.json)
		std::printf("{\"time\":\"%s\",\"device\":\"%s\",\"event\":\"link\",\"data\":\"%s\"}\n", iso_time().c_str(),
			    s.device.c_str(), up ? "regained" : "lost");
	else
		std::printf("%s link %s%s\n", clock_text().c_str(), up ? "regained" : "lost",
			    up ? "" : (" (" + escaped_text(why) + "); reconnecting").c_str());
	std::fflush(stdout);
}

} // namespace

int run_watch(Session& s)
{
	// The presence of every device tells, as for drive, whether a -d nothing comes from is mistyped.
	const char* const WIDE = "dev2app/+/state";
	std::vector<std::string> topics = {s.topics.dev2app, s.topics.pure, s.topics.rtinfo, s.topics.state};
	const bool named = !s.opt.device.empty();
	if (named)
		topics.push_back(WIDE);
	if (!s.link.subscribe(topics, REQUEST_TIMEOUT))
		return fail("the broker did not acknowledge the subscriptions");
	const auto start = clock::now();
	auto end = s.opt.duration ? start + *s.opt.duration : clock::time_point::max();
	int generation = s.link.generation();
	bool up = s.link.connected();
	bool heard = !named;          // a device found without -d was heard already
	std::set<std::string> others; // devices whose presence the broker holds
	Folder folder(s);
	while (!stop().requested()) {
		if (!heard) {
			// Once, then it watches on: a device with presence off may still come.
			auto now = clock::now();
			char took[16];
			std::snprintf(took, sizeof took, "%.1f", static_cast<double>((now - start) / milliseconds(1)) / 1000.0);
			if (!others.empty() && now >= start + PRESENCE_FLEET_WAIT) {
				std::fprintf(stderr, "vehiclectl: nothing from %s within %s s: %zu other device%s presence on the "
					     "broker, %s none (mistyped -d?); watching on\n", s.device.c_str(), took, others.size(),
					     others.size() == 1 ? " keeps" : "s keep", s.device.c_str());
				heard = true;
			} else if (now >= start + HEARTBEAT_WAIT) {
				std::fprintf(stderr, "vehiclectl: no presence and no heartbeat from %s within %s s: it is offline, "
					     "%s, or the identifier is wrong (mistyped -d?); watching on\n", s.device.c_str(), took,
					     STILL_STARTING);
				heard = true;
			}
		}
		// Wakes at least every second for the folded counts.
		auto m = s.link.next(std::min(end, clock::now() + milliseconds(heard ? 1000 : 200)));
		if (s.link.generation() != generation) {
			generation = s.link.generation();
			bool now_up = s.link.connected();
			if (now_up != up) {
				folder.forget();
				print_link(s, now_up, s.link.lost_reason());
				up = now_up;
			}
		}
		folder.tick(false);
		if (!m) {
			if (clock::now() >= end)
				break;
			continue;
		}
		if (named && device_of_topic(m->topic) != s.device) {
			// Another device's presence: counted, not shown.
			if (m->topic.ends_with("/state"))
				others.insert(device_of_topic(m->topic));
			continue;
		}
		if (auto e = read_event(s.device, m->topic, m->payload)) {
			heard = true;
			folder.event(*e);
		}
	}
	folder.tick(true);
	return stop().requested() ? EXIT_INTERRUPTED : 0;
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

int run_fire(Session& s)
{
	int pin = model_of(s.device).fire_pin;
	std::string token = command_token(s.opt);
	int64_t expiry = token_expiry();
	// A press holds while it is repeated; the release stops the firing motor at once (without
	// it the watchdog would, about 0.5 s after the last press).
	return repeat(s, [&] { return pin_command(token, expiry, pin, true); }, "fire (pin " + std::to_string(pin) + ")",
		      !s.opt.duration, 0, [&] { return pin_command(token, expiry, pin, false); }, "; released");
}

int run_head(Session& s)
{
	bool pan = s.opt.command == "pan";
	const std::string& way = s.opt.args[0];
	long steps = s.opt.args.size() == 2 ? *parse_number(s.opt.args[1], 1, 40) : 1;
	// The head's modes: 1 tilts up, 2 down, 3 (a car's left) pans right, 4 pans left; any
	// value but 0 is one step.
	Direction d = pan ? (way == "right" ? Direction::left : Direction::right)
			  : (way == "up" ? Direction::forward : Direction::back);
	std::string token = command_token(s.opt);
	int64_t expiry = token_expiry();
	std::string what = s.opt.command + " " + way + " " + std::to_string(steps) + " step" + (steps == 1 ? "" : "s") +
			   " (" + std::to_string(steps * HEAD_STEP_DEGREES) + " degrees, " +
			   (pan ? "pan 30 to 150" : "tilt 70 to 110") + ")";
	return repeat(s, [&] { return drive_command(token, expiry, d, 1); }, what, steps == 1, steps, nullptr,
		      "; the head turns back to centre about 0.5 s after the last and keeps its angle for the next step");
}

int run_turret(Session& s)
{
	if (!s.link.subscribe({s.topics.rtinfo}, REQUEST_TIMEOUT))
		return fail("the broker did not acknowledge the subscription to " + s.topics.rtinfo);
	milliseconds timeout = s.timeout_or(REQUEST_TIMEOUT);
	auto e = await(s, clock::now() + timeout, [](const Event& ev) { return ev.kind == "turret"; });
	if (!e)
		return no_answer(s, timeout, "turret angle", "nothing was sent");
	std::printf("%s\n", e->line.c_str());
	return 0;
}

int run_request(Session& s)
{
	const std::string& c = s.opt.command;
	// A device whose new identifier names no model comes back under the rescue identifier.
	std::string new_id = c == "rename" ? s.opt.args[0] : s.device;
	std::string back_as = c == "rename" && !model_of(new_id).name ? std::string(RESCUE_ID) : new_id;
	std::vector<std::string> extra;
	if (c == "rename") {
		extra.push_back(topics_of(back_as).state);
		extra.push_back(topics_of(back_as).dev2app);
		Model from = model_of(s.device), to = model_of(new_id);
		std::printf("%s (%s) becomes %s (%s) after its restart\n", s.device.c_str(), model_text(from).c_str(),
			    new_id.c_str(), model_text(to).c_str());
		if (back_as != new_id)
			std::printf("without a model it answers as %s, the rescue identifier, where a rename gives it "
				    "another identifier\n", back_as.c_str());
		std::fflush(stdout);
	}
	std::string passphrase;
	if (c == "wifi") {
		passphrase = s.opt.args[1];
		if (passphrase == "-")
			passphrase = read_secret_line();
	}
	if (std::string err = prepare_answers(s, extra); !err.empty())
		return fail(err);

	std::string request;
	milliseconds timeout = REQUEST_TIMEOUT;
	std::string what;      // the request, for the line that says it left
	std::string awaited;   // what the progress lines wait for
	std::string goes_on;   // what the device goes on doing after Ctrl-C
	// The play request's key comes back in its report: it tells our clip's end from another's.
	std::string key = "vehiclectl-" + random_text(8);
	if (c == "scan") {
		request = scan_request();
		timeout = s.timeout_or(SCAN_TIMEOUT);
		what = "Wi-Fi scan";
		awaited = s.device + "'s list of networks (3003)";
		goes_on = s.device + " goes on scanning and sends its list";
	} else if (c == "wifi") {
		request = wifi_request(s.opt.args[0], passphrase);
		timeout = s.timeout_or(WIFI_TIMEOUT);
		what = "Wi-Fi change to " + escaped_text(s.opt.args[0]);
		awaited = s.device + "'s Wi-Fi report (3004; a change takes 15 to 35 s, or a reboot)";
		goes_on = "the Wi-Fi change was sent: " + s.device + " goes on with it (vehiclectl watch shows its report)";
	} else if (c == "play") {
		request = play_request(s.opt.args[0], key, s.opt.volume.value_or(0.8));
		timeout = s.timeout_or(PLAY_TIMEOUT);
		what = "clip";
		awaited = "the end of the clip on " + s.device + " (3001)";
		goes_on = s.device + " goes on playing the clip";
	} else if (c == "rename") {
		request = rename_request(new_id, s.opt.args[1] == "now" ? now_date() : s.opt.args[1]);
		timeout = s.timeout_or(RESTART_TIMEOUT);
		what = "rename to " + new_id;
	} else if (c == "reboot") {
		request = reboot_request();
		timeout = s.timeout_or(RESTART_TIMEOUT);
		what = "reboot";
	} else {
		request = camera_reload_request();
	}
	if (!s.link.publish(s.topics.app2dev, request))
		return fail("lost the broker: " + s.link.lost_reason());
	if (!s.link.flush(FLUSH_TIMEOUT))
		return fail("the request did not leave: " + s.link.lost_reason());

	if (c == "camera-reload") {
		// The device does not answer a reload; it was online when the request left.
		std::printf("camera reload sent to %s (the device sends no answer to it)\n", s.device.c_str());
		return 0;
	}
	Progress progress(awaited, timeout);
	progress.say(what + " sent to " + s.device + "; waiting up to " + seconds_text(timeout) +
		     (c == "reboot" || c == "rename" ? " for its restart" : " for its answer"));
	if (c == "reboot" || c == "rename")
		return await_restart(s, back_as, timeout, progress);

	auto deadline = clock::now() + timeout;
	if (c == "scan") {
		auto e = await(s, deadline, [](const Event& ev) { return ev.kind == "wifi-scan"; }, nullptr, &progress);
		if (!e)
			return no_answer(s, timeout, "scan result", goes_on);
		std::printf("%s\n", e->line.c_str());
		return 0;
	}
	if (c == "play") {
		auto e = await(s, deadline, [&](const Event& ev) { return ev.kind == "audio" && ev.key == key && ev.status != 0; },
			       nullptr, &progress);
		if (!e)
			return no_answer(s, timeout, "playback report", goes_on);
		std::printf("%s\n", e->line.c_str());
		return e->status == 1 ? 0 : EXIT_FAILED;
	}
	// wifi: the change's own answer (4 to 8), or the report of the start that follows the reboot
	// a completed change makes (0 to 3). The run that got the request may send a start-up
	// report of its own: its check runs some 5 s after its start, goes on beside a request,
	// and reports before that run's first heartbeat. Neither its code nor its "wifi_ssid" (the
	// network the device is on) tells it from the report of a start after the reboot; the
	// order does. A 0 to 3 is taken only once the device has sent a heartbeat (that run's check
	// was over) or gone offline (what follows is a new start); before that, it is that run's own
	// and is said and passed over.
	bool own_check_over = s.seen == Seen::heartbeat;
	auto e = await(s, deadline, [&](const Event& ev) {
		if (ev.device != s.device)
			return false;
		if (ev.kind == "heartbeat" || (ev.kind == "presence" && ev.status == 0))
			own_check_over = true;
		if (ev.kind != "wifi-change")
			return false;
		if (ev.status < 0 || ev.status >= 4 || own_check_over) // an invalid code is no start-up one
			return true;
		own_check_over = true; // its check reports once
		progress.say(s.device + "'s start-up Wi-Fi check reported on its own (" + ev.line +
			     "): no answer to this change; waiting on");
		return false;
	}, [&](const Event& ev) {
		if (ev.kind == "presence" && ev.device == s.device) {
			std::printf("%s %s %s\n", clock_text().c_str(), s.device.c_str(),
				    ev.status == 1 ? "online" : "offline: restarting");
			std::fflush(stdout);
		}
	}, &progress);
	if (!e)
		return no_answer(s, timeout, "Wi-Fi report", goes_on);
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
	int generation = s.link.generation();
	bool up = s.link.connected();
	while (!stop().requested()) {
		// Wakes at least every second to tell of a lost or regained link.
		auto m = s.link.next(std::min(end, clock::now() + milliseconds(1000)));
		if (s.link.generation() != generation) {
			generation = s.link.generation();
			if (bool now_up = s.link.connected(); now_up != up) {
				print_link(s, now_up, s.link.lost_reason());
				up = now_up;
			}
		}
		if (!m) {
			if (clock::now() >= end)
				break;
			continue;
		}
		if (!valid_device_id(m->topic))
			continue;
		auto e = read_event(m->topic, m->topic, m->payload);
		if (!e || e->kind != "verify" || e->only_id.empty() || e->only_id.size() > 64)
			continue;
		if (!s.link.publish("ser2dev/" + m->topic, verdict(e->only_id, approve)))
			return fail("lost the broker: " + s.link.lost_reason());
		// What came from the broker reaches the terminal escaped.
		std::string shown_id = escaped_text(e->only_id);
		std::printf("%s %s only_id %s %s\n", clock_text().c_str(), m->topic.c_str(), shown_id.c_str(),
			    approve ? "approved" : "denied");
		std::fflush(stdout);
	}
	s.link.flush(FLUSH_TIMEOUT);
	if (stop().requested())
		return interrupted("verification requests are no longer answered; each device keeps the last verdict "
				   "it got");
	return 0;
}

} // namespace vctl
