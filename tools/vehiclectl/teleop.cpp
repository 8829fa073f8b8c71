// teleop: drives the device from the arrow keys of a terminal and shows what it reports.
// A key press drives for a moment (the terminal's key repeat keeps a held key going), so the
// vehicle stops by itself when the keys are let go; space stops at once. Throttle and steering
// have values of their own within the model's ranges, changed a band of its step tables at a
// time (+/- and ]/[); on the pan-tilt head each arrow is one 3-degree step. The screen is
// redrawn whole with ANSI sequences, so tmux and any terminal show it the same.
#include "commands.h"

#include "models.h"
#include "printable.h"
#include "verdicts.h"

#include <cerrno>
#include <optional>
#include <cstdio>
#include <poll.h>
#include <string>
#include <vector>
#include <termios.h>
#include <unistd.h>

namespace vctl {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than a terminal's key-repeat delay (250 to 600 ms), so a held key never gaps.
constexpr milliseconds HOLD{700};

struct Axis {
	Direction direction = Direction::forward;
	clock::time_point until{};
	bool active(clock::time_point now) const { return now < until; }
};

struct Screen {
	std::string presence = "unknown";
	std::string token = "no command sent yet";
	std::string heartbeat = "none yet";
	std::string turret;
	std::string last;
};

class RawTerminal {
public:
	RawTerminal()
	{
		if (tcgetattr(STDIN_FILENO, &old_) != 0)
			return;
		struct termios raw = old_;
		raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
		raw.c_cc[VMIN] = 0;
		raw.c_cc[VTIME] = 0;
		ok_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
		std::printf("\033[?25l");
	}
	~RawTerminal()
	{
		if (ok_)
			tcsetattr(STDIN_FILENO, TCSANOW, &old_);
		std::printf("\033[?25h\n");
		std::fflush(stdout);
	}
	bool ok() const { return ok_; }

private:
	struct termios old_{};
	bool ok_ = false;
};

// The next band's value up or down the model's steps, within them.
int step(const std::vector<int>& steps, int value, int way)
{
	if (steps.empty())
		return value;
	if (way > 0) {
		for (int v : steps)
			if (v > value)
				return v;
		return steps.back();
	}
	for (auto it = steps.rbegin(); it != steps.rend(); ++it)
		if (*it < value)
			return *it;
	return steps.front();
}

void draw(const Session& s, const Screen& sc, const Model& m, int val, int steer_val, const Axis& throttle,
	  const Axis& steer, clock::time_point now)
{
	bool head = m.family == Family::head;
	std::string sending;
	if (throttle.active(now))
		sending += std::string(direction_name(throttle.direction)) + " " + std::to_string(val);
	if (steer.active(now))
		sending += (sending.empty() ? "" : " + ") + std::string(direction_name(steer.direction)) + " " + std::to_string(steer_val);
	if (sending.empty())
		sending = "nothing (stopped)";
	std::printf("\033[H\033[2J");
	std::printf("vehiclectl teleop  %s (%s)  %s\r\n", s.device.c_str(), model_text(m).c_str(), sc.presence.c_str());
	if (head) {
		std::printf("up/down tilt, left/right pan, 3 degrees a key, q quits\r\n\r\n");
	} else {
		std::printf("arrows drive, space stops, +/- throttle, ]/[ steering, q quits\r\n\r\n");
		std::printf("throttle %d (0 to %d)   steering %d (0 to %d)   sending %s\r\n\r\n", val, m.throttle_max,
			    steer_val, m.steer_max, sending.c_str());
	}
	std::printf("token %s\r\n", sc.token.c_str());
	std::printf("heartbeat %s\r\n", sc.heartbeat.c_str());
	if (!sc.turret.empty())
		std::printf("%s\r\n", sc.turret.c_str());
	if (!sc.last.empty())
		std::printf("last report %s\r\n", sc.last.c_str());
	std::fflush(stdout);
}

} // namespace

int run_teleop(Session& s)
{
	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
		return fail("teleop needs a terminal");
	if (!s.link.subscribe({s.topics.rtinfo}, milliseconds(5000)))
		return fail("the broker did not acknowledge the subscriptions");
	std::string token = command_token(s.opt);
	int64_t expiry = token_expiry();
	const Model m = model_of(s.device);
	const bool head = m.family == Family::head;
	// teleop's throttle starts at 150 (band 141-150), the steering at the model's full lock.
	int val = std::min(s.opt.val.value_or(150), m.throttle_max);
	int steer_val = std::min(s.opt.steer.value_or(m.steer_max), m.steer_max);
	auto period = std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(static_cast<long long>(1e9 / s.opt.rate_hz)));
	Axis throttle, steer;
	Screen sc;
	sc.presence = s.seen == Seen::presence ? "online" : s.seen == Seen::heartbeat ? "online (by its heartbeat)" : "unknown";
	// What the back-end says of the token: the screen shows it, the end's status follows it.
	Verdicts verdicts;
	verdicts.token = token;
	bool sent_any = false;
	auto token_line = [&] {
		if (!verdicts.refused.empty())
			return std::string("refused by the back-end: the device ignores the keys");
		if (verdicts.confirmed)
			return std::string("accepted by the back-end");
		if (verdicts.waiting())
			return std::string("asked about (3006), no verdict yet");
		return std::string(sent_any ? "not confirmed: no verdict on it seen" : "no command sent yet");
	};
	// Reset before the last lines, so that they come on a terminal back to normal.
	std::optional<RawTerminal> term(std::in_place);
	if (!term->ok())
		return fail("cannot set the terminal to raw mode");

	auto next_send = clock::now();
	auto next_draw = clock::now();
	std::string keys;
	bool quit = false;
	while (!quit && !stop().requested()) {
		auto now = clock::now();
		// Device reports: everything queued so far.
		while (auto m = s.link.next(now)) {
			auto e = read_event(s.device, m->topic, m->payload);
			if (!e)
				continue;
			if (!m->retained)
				verdicts.see(s, *e);
			sc.token = token_line();
			if (e->kind == "verify" || e->kind == "verdict")
				sc.last = clock_text() + "  " + e->line;
			else if (e->kind == "presence")
				sc.presence = e->line;
			else if (e->kind == "heartbeat")
				sc.heartbeat = clock_text() + "  " + e->line.substr(std::string("heartbeat ").size());
			else if (e->kind == "turret")
				sc.turret = e->line;
			else
				sc.last = clock_text() + "  " + e->line;
			next_draw = now;
		}
		if (now >= next_send) {
			if (throttle.active(now))
				sent_any = s.link.publish(s.topics.app2dev, drive_command(token, expiry, throttle.direction, val)) || sent_any;
			if (steer.active(now))
				sent_any = s.link.publish(s.topics.app2dev, drive_command(token, expiry, steer.direction, steer_val)) || sent_any;
			sc.token = token_line();
			next_send += period;
			if (next_send < now)
				next_send = now + period;
		}
		if (now >= next_draw) {
			draw(s, sc, m, val, steer_val, throttle, steer, now);
			next_draw = now + milliseconds(250);
		}
		auto wake = std::min(next_send, next_draw);
		int wait_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - clock::now()).count());
		// Reports arrive on the link's thread; the screen picks them up within 50 ms.
		wait_ms = std::max(0, std::min(wait_ms, 50));
		struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop().fd(), POLLIN, 0}};
		int n = poll(fds, stop().fd() >= 0 ? 2 : 1, wait_ms);
		if (n <= 0 || !(fds[0].revents & (POLLIN | POLLHUP)))
			continue;
		char buf[64];
		ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
		if (got <= 0) {
			if (got == 0 || (errno != EAGAIN && errno != EINTR))
				quit = true;
			continue;
		}
		keys.append(buf, static_cast<size_t>(got));
		now = clock::now();
		while (!keys.empty()) {
			// Arrows arrive as ESC [ A..D, or ESC O A..D in the terminal's application mode.
			if (keys[0] == '\033') {
				if (keys.size() >= 2 && keys[1] != '[' && keys[1] != 'O') {
					keys.erase(0, 1); // a lone Escape
					continue;
				}
				if (keys.size() < 3)
					break;
				char k = keys[2];
				keys.erase(0, 3);
				if (head) {
					// One step a key: up tilts up (1), down (2), right pans right (3), left (4).
					Direction d = k == 'A' ? Direction::forward : k == 'B' ? Direction::back
						      : k == 'C' ? Direction::left : Direction::right;
					if (k >= 'A' && k <= 'D')
						sent_any = s.link.publish(s.topics.app2dev, drive_command(token, expiry, d, 1)) || sent_any;
					continue;
				}
				if (k == 'A' || k == 'B') {
					throttle.direction = k == 'A' ? Direction::forward : Direction::back;
					throttle.until = now + HOLD;
				} else if (k == 'C' || k == 'D') {
					steer.direction = k == 'C' ? Direction::right : Direction::left;
					steer.until = now + HOLD;
				}
				next_send = now;
				continue;
			}
			char k = keys[0];
			keys.erase(0, 1);
			if (k == ' ') {
				throttle.until = steer.until = clock::time_point{};
			} else if (k == 'q' || k == 'Q' || k == 3) {
				quit = true;
			} else if (k == '+' || k == '=') {
				val = step(m.throttle_steps, val, 1);
			} else if (k == '-') {
				val = step(m.throttle_steps, val, -1);
			} else if (k == ']') {
				steer_val = step(m.steer_steps, steer_val, 1);
			} else if (k == '[') {
				steer_val = step(m.steer_steps, steer_val, -1);
			}
		}
		next_draw = now;
	}
	s.link.flush(milliseconds(2000));
	term.reset();
	if (stop().requested())
		return EXIT_INTERRUPTED;
	if (!verdicts.refused.empty())
		return fail(verdicts.refused);
	if (sent_any && !verdicts.confirmed) {
		std::fprintf(stderr, "vehiclectl: sent, not confirmed: %s\n", verdicts.unconfirmed(s, "before teleop ended").c_str());
		return EXIT_UNCONFIRMED;
	}
	return 0;
}

} // namespace vctl
