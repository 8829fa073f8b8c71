// The simulated board's two views for people: the changes-only trace (wall-clock time, call,
// pin and its name, only calls that change something) and the live link to a viewer over a
// Unix socket (snapshot, then one line per change; never blocking the board, a viewer that
// falls behind or leaves is disconnected and a later call connects again with a fresh
// snapshot).
#include "test_support.h"

#include "core/gpio.h"
#include "gpio/sim_board.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class BoardViewTest : public ::testing::Test {
protected:
	void SetUp() override { dir_ = make_temp_dir("vehicled-board-view"); }
	void TearDown() override
	{
		simboard::reset();
		if (listener_ >= 0)
			close(listener_);
		remove_tree(dir_);
	}
	// A viewer's listening socket at dir_/view.sock.
	std::string listen_socket()
	{
		std::string path = dir_ + "/view.sock";
		listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
		EXPECT_EQ(listen(listener_, 4), 0);
		return path;
	}
	int accept_board(std::chrono::milliseconds timeout = 2s)
	{
		pollfd p{listener_, POLLIN, 0};
		if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
			return -1;
		return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
	}
	// Lines from fd until one starts with prefix (included) or timeout; what follows stays
	// in pending_ for the next call.
	std::vector<std::string> read_until(int fd, const std::string& prefix, std::chrono::milliseconds timeout = 2s)
	{
		std::vector<std::string> lines;
		auto end = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			size_t nl;
			while ((nl = pending_.find('\n')) != std::string::npos) {
				lines.push_back(pending_.substr(0, nl));
				pending_.erase(0, nl + 1);
				if (lines.back().rfind(prefix, 0) == 0)
					return lines;
			}
			if (std::chrono::steady_clock::now() >= end)
				return lines;
			pollfd p{fd, POLLIN, 0};
			if (::poll(&p, 1, 50) != 1)
				continue;
			char buf[4096];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				return lines;
			pending_.append(buf, static_cast<size_t>(n));
		}
	}
	// A change line without its time stamp: "c 1766... pwmWrite 21 throttle 80" -> "pwmWrite 21 throttle 80".
	static std::string change_of(const std::string& line)
	{
		std::smatch m;
		static const std::regex shape(R"(^c (\d+) (.*)$)");
		if (!std::regex_match(line, m, shape))
			return "not a change line: " + line;
		long long us = std::stoll(m[1]);
		long long now_us = std::chrono::duration_cast<std::chrono::microseconds>(
			std::chrono::system_clock::now().time_since_epoch()).count();
		if (us > now_us || now_us - us > 10'000'000)
			return "stamp not wall-clock now: " + line;
		return m[2];
	}

	std::string dir_;
	int listener_ = -1;
	std::string pending_;
};

TEST_F(BoardViewTest, ChangesTraceHoldsOnlyCallsThatChangeAPinWithTimeAndName)
{
	std::string trace = dir_ + "/trace";
	ScopedEnv path("VEHICLED_SIM_TRACE", trace);
	ScopedEnv mode("VEHICLED_SIM_TRACE_MODE", "changes");
	ScopedEnv model("VEHICLED_SIM_MODEL", "0101");
	simboard::reset();
	ASSERT_EQ(wiringPiSetup(), 0);

	// Each call with the line it adds, "" for none. Names: car 0101 throttles on channel 21 and
	// steers on 2; the alarm's lights are 16 and 20; 23 is a plain output.
	struct Case {
		std::function<void()> call;
		std::string line;
	} cases[] = {
		{[] { pinMode(21, 2); }, "pinMode 21 throttle 2"},
		{[] { pinMode(21, 2); }, ""},
		{[] { pwmSetClock(21, 480); }, "pwmSetClock 21 throttle 480"},
		{[] { pwmSetRange(21, 1000); }, "pwmSetRange 21 throttle 1000"},
		{[] { pwmSetRange(21, 1000); }, ""},
		{[] { pwmWrite(21, 75); }, "pwmWrite 21 throttle 75"},
		{[] { pwmWrite(21, 75); }, ""},	// the watchdog's repeated neutral
		{[] { pwmWrite(2, 86); }, "pwmWrite 2 steering 86"},
		{[] { pwmWrite(21, 65); }, "pwmWrite 21 throttle 65"},
		{[] { pinMode(16, 1); }, "pinMode 16 warning-light 1"},
		{[] { digitalWrite(16, 0); }, ""},	// already low
		{[] { digitalWrite(16, 1); }, "digitalWrite 16 warning-light 1"},
		{[] { digitalWrite(20, 5); }, "digitalWrite 20 critical-light 1"},	// any non-zero level is high
		{[] { digitalWrite(23, 1); }, "digitalWrite 23 gpio23 1"},
		{[] { softPwmCreate(27, 0, 100); }, "softPwmCreate 27 gpio27 0 100"},
		{[] { softPwmWrite(27, 0); }, ""},
		{[] { softPwmWrite(27, 50); }, "softPwmWrite 27 gpio27 50"},
		{[] { digitalRead(6); }, ""},
		{[] { delayMicroseconds(5); }, ""},
		{[] { pinMode(0, 1); digitalWrite(0, 0); }, ""},	// the I2C chips' own lines stay out
	};
	std::vector<std::string> expected;
	for (auto& c : cases) {
		c.call();
		if (!c.line.empty())
			expected.push_back(c.line);
	}

	static const std::regex shape(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} (.*)$)");
	std::vector<std::string> got;
	char today[16];
	time_t now = time(nullptr);
	struct tm local;
	localtime_r(&now, &local);
	strftime(today, sizeof today, "%Y-%m-%d", &local);
	for (const std::string& line : read_lines(trace)) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
		EXPECT_EQ(std::string(m[1]).substr(0, 10), today) << line;
		got.push_back(m[2]);
	}
	EXPECT_EQ(got, expected);
}

TEST_F(BoardViewTest, FullTraceStaysTheDefaultAndAnUnknownModeKeepsIt)
{
	for (const char* mode : {"", "full", "sometimes"}) {
		std::string trace = dir_ + "/trace-" + mode;
		ScopedEnv path("VEHICLED_SIM_TRACE", trace);
		ScopedEnv trace_mode("VEHICLED_SIM_TRACE_MODE", mode);
		simboard::reset();
		wiringPiSetup();
		pwmWrite(21, 75);
		pwmWrite(21, 75);
		int writes = 0;
		for (const std::string& line : read_lines(trace))
			writes += line.find(" pwmWrite 21 75") != std::string::npos;
		EXPECT_EQ(writes, 2) << "mode '" << mode << "'";
	}
}

TEST_F(BoardViewTest, LiveLinkSendsASnapshotThenEachChange)
{
	ScopedEnv view("VEHICLED_SIM_VIEW_SOCKET", listen_socket());
	ScopedEnv model("VEHICLED_SIM_MODEL", "0202");
	simboard::reset();
	wiringPiSetup();
	int fd = accept_board();
	ASSERT_GE(fd, 0) << "the board did not connect at set-up";
	std::vector<std::string> first = read_until(fd, "ready");
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(first.front(), "hello " + std::to_string(getpid()) + " 0202");
	EXPECT_EQ(first.back(), "ready");

	pinMode(2, 2);
	pwmSetRange(2, 1000);
	pwmWrite(2, 75);
	pwmWrite(2, 75);	// no change, no line
	softPwmCreate(27, 0, 100);
	softPwmWrite(27, 40);
	pinMode(0, 1);	// the I2C bus: not shown
	digitalWrite(16, 1);
	std::vector<std::string> lines = read_until(fd, "c ", 2s);
	while (lines.size() < 6) {
		auto more = read_until(fd, "c ", 1s);
		if (more.empty())
			break;
		lines.insert(lines.end(), more.begin(), more.end());
	}
	std::vector<std::string> changes;
	for (const auto& l : lines)
		changes.push_back(change_of(l));
	EXPECT_EQ(changes, (std::vector<std::string>{"pinMode 2 drive 2", "pwmSetRange 2 drive 1000", "pwmWrite 2 drive 75",
						     "softPwmCreate 27 fire 0 100", "softPwmWrite 27 fire 40",
						     "digitalWrite 16 warning-light 1"}));
	close(fd);
	pending_.clear();

	// A second viewer (after the first left) gets the state as it is now.
	int fd2 = -1;
	ASSERT_TRUE(wait_until([&] {
		pwmWrite(21, 80);	// a change, which finds the first viewer gone
		pwmWrite(21, 81);
		fd2 = accept_board(50ms);
		return fd2 >= 0;
	}, 3s));
	std::vector<std::string> snapshot = read_until(fd2, "ready");
	EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "pin 2 drive 2 0 1000 75 0 0 0"), snapshot.end());
	EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "pin 27 fire -1 0 0 0 1 100 40"), snapshot.end());
	EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(), [](const std::string& l) { return l.rfind("pin 0 ", 0) == 0; }), 0);
	EXPECT_GE(simboard::live_stats().drops, 1);
	close(fd2);
}

TEST_F(BoardViewTest, AViewerThatNeverReadsIsDroppedWithoutBlockingTheBoard)
{
	ScopedEnv view("VEHICLED_SIM_VIEW_SOCKET", listen_socket());
	simboard::reset();
	wiringPiSetup();
	int stuck = accept_board();
	ASSERT_GE(stuck, 0);

	// Far more change lines than any socket buffer holds; the viewer reads none of them.
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < 200000; i++)
		pwmWrite(21, 55 + i % 40);
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_LT(seconds, 30.0) << "the board waited for its viewer";
	simboard::LiveStats stats = simboard::live_stats();
	EXPECT_FALSE(stats.connected);
	EXPECT_GE(stats.drops, 1);	// and connected again at most every 500 ms, dropped again

	// What the stuck viewer finally reads ends at a whole line, then the connection is closed.
	std::string got;
	char buf[65536];
	ssize_t n;
	while ((n = read(stuck, buf, sizeof buf)) > 0)
		got.append(buf, static_cast<size_t>(n));
	EXPECT_EQ(n, 0);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back(), '\n');
	close(stuck);

	// After the retry time the board's next call connects again, with the current value.
	std::this_thread::sleep_for(600ms);
	pwmWrite(21, 42);
	// The connections made during the burst wait in the backlog, dropped already; the last
	// one is the live one.
	int again = -1;
	for (int fd; (fd = accept_board(200ms)) >= 0;) {
		if (again >= 0)
			close(again);
		again = fd;
	}
	ASSERT_GE(again, 0);
	std::vector<std::string> lines = read_until(again, "c ", 1s);
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(change_of(lines.back()), "pwmWrite 21 pwm21 42");
	close(again);
}

} // namespace
