// The simulated board's two views for people: the changes-only trace (wall-clock time, call,
// pin and its name, only calls that change something) and the live link to a viewer (a
// snapshot on a Unix socket, then one line per change in a shared ring; the board never waits,
// a viewer that fell a whole ring behind sees it, and one that left is found and a new one
// linked with a fresh snapshot).
#include "test_support.h"

#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "gpio/sim_live.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The viewer's end, as a test plays it: accepts the board, reads the snapshot from the socket
// and the changes from the ring that came with it.
class Viewer {
public:
	explicit Viewer(int sock) : sock_(sock) {}
	~Viewer()
	{
		if (ring_)
			munmap(const_cast<simboard::LiveRing*>(ring_), sizeof(simboard::LiveRing));
		if (ring_fd_ >= 0)
			close(ring_fd_);
		close(sock_);
	}
	// The snapshot's lines, up to "ready"; the ring is mapped then.
	std::vector<std::string> snapshot()
	{
		std::vector<std::string> lines;
		auto end = std::chrono::steady_clock::now() + 2s;
		while (std::chrono::steady_clock::now() < end) {
			size_t nl;
			while ((nl = pending_.find('\n')) != std::string::npos) {
				lines.push_back(pending_.substr(0, nl));
				pending_.erase(0, nl + 1);
				if (lines.back() == "ready") {
					map();
					return lines;
				}
			}
			pollfd p{sock_, POLLIN, 0};
			if (::poll(&p, 1, 50) != 1)
				continue;
			char buf[4096];
			long n = simboard::live_receive(sock_, buf, sizeof buf, ring_fd_);
			if (n <= 0)
				break;
			pending_.append(buf, static_cast<size_t>(n));
		}
		return lines;
	}
	bool has_ring() const { return ring_ != nullptr; }
	// The change lines written to the ring since the last call; false when a whole ring behind.
	bool changes(std::vector<std::string>& lines)
	{
		std::string text;
		if (!ring_ || !simboard::live_ring_take(ring_, &taken_, text))
			return false;
		size_t start = 0, nl;
		while ((nl = text.find('\n', start)) != std::string::npos) {
			lines.push_back(text.substr(start, nl - start));
			start = nl + 1;
		}
		return start == text.size();
	}

private:
	void map()
	{
		struct stat st;
		if (ring_fd_ < 0 || fstat(ring_fd_, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(simboard::LiveRing)))
			return;
		void* m = mmap(nullptr, sizeof(simboard::LiveRing), PROT_READ, MAP_SHARED, ring_fd_, 0);
		if (m != MAP_FAILED)
			ring_ = static_cast<const simboard::LiveRing*>(m);
	}
	int sock_;
	int ring_fd_ = -1;
	const simboard::LiveRing* ring_ = nullptr;
	uint64_t taken_ = 0;
	std::string pending_;
};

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
	std::unique_ptr<Viewer> accept_board(std::chrono::milliseconds timeout = 2s)
	{
		pollfd p{listener_, POLLIN, 0};
		if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
			return nullptr;
		int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		return fd < 0 ? nullptr : std::make_unique<Viewer>(fd);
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
	auto viewer = accept_board();
	ASSERT_TRUE(viewer) << "the board did not connect at set-up";
	std::vector<std::string> first = viewer->snapshot();
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(first.front(), "hello " + std::to_string(getpid()) + " 0202");
	EXPECT_EQ(first.back(), "ready");
	ASSERT_TRUE(viewer->has_ring());

	pinMode(2, 2);
	pwmSetRange(2, 1000);
	pwmWrite(2, 75);
	pwmWrite(2, 75);	// no change, no line
	softPwmCreate(27, 0, 100);
	softPwmWrite(27, 40);
	pinMode(0, 1);	// the I2C bus: not shown
	digitalWrite(16, 1);
	std::vector<std::string> lines;
	ASSERT_TRUE(viewer->changes(lines));
	std::vector<std::string> changes;
	for (const auto& l : lines)
		changes.push_back(change_of(l));
	EXPECT_EQ(changes, (std::vector<std::string>{"pinMode 2 drive 2", "pwmSetRange 2 drive 1000", "pwmWrite 2 drive 75",
						     "softPwmCreate 27 fire 0 100", "softPwmWrite 27 fire 40",
						     "digitalWrite 16 warning-light 1"}));
	viewer.reset();

	// A second viewer (after the first left) gets the state as it is now.
	std::unique_ptr<Viewer> second;
	ASSERT_TRUE(wait_until([&] {
		pwmWrite(21, 80);	// any call: the board looks at its link every 500 ms
		second = accept_board(50ms);
		return second != nullptr;
	}, 3s));
	std::vector<std::string> snapshot = second->snapshot();
	EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "pin 2 drive 2 0 1000 75 0 0 0"), snapshot.end());
	EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "pin 27 fire -1 0 0 0 1 100 40"), snapshot.end());
	EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(), [](const std::string& l) { return l.rfind("pin 0 ", 0) == 0; }), 0);
	EXPECT_EQ(simboard::live_stats().drops, 1);
	EXPECT_TRUE(simboard::live_stats().connected);
}

TEST_F(BoardViewTest, AViewerAWholeRingBehindSeesItAndIsLinkedAgainWithoutEverBlockingTheBoard)
{
	ScopedEnv view("VEHICLED_SIM_VIEW_SOCKET", listen_socket());
	simboard::reset();
	wiringPiSetup();
	pinMode(21, 2);
	auto stuck = accept_board();
	ASSERT_TRUE(stuck);
	stuck->snapshot();
	ASSERT_TRUE(stuck->has_ring());

	// Far more change lines than the ring holds, while the viewer takes none of them.
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < 200000; i++)
		pwmWrite(21, 55 + i % 40);
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_LT(seconds, 30.0) << "the board waited for its viewer";
	std::vector<std::string> lines;
	EXPECT_FALSE(stuck->changes(lines)) << "a reader a whole ring behind must see it";
	EXPECT_TRUE(simboard::live_stats().connected);	// the board itself knows nothing of it

	// The viewer leaves; the board finds it gone and links the next one with the current value.
	stuck.reset();
	std::unique_ptr<Viewer> again;
	ASSERT_TRUE(wait_until([&] {
		pwmWrite(21, 42);
		again = accept_board(50ms);
		return again != nullptr;
	}, 3s));
	std::vector<std::string> snapshot = again->snapshot();
	EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), "pin 21 pwm21 2 0 0 42 0 0 0"), snapshot.end());
	pwmWrite(21, 43);
	ASSERT_TRUE(again->changes(lines));
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(change_of(lines[0]), "pwmWrite 21 pwm21 43");
	EXPECT_EQ(simboard::live_stats().drops, 1);
}

// The count of the board's own sleeps that benchmarks subtract: one per millisecond of gathered
// bus waits, none for waits still owed, and none for a delay() of milliseconds, which sleeps on
// the board too.
TEST(BoardSleepCounter, CountsEachGatheredSleepOnce)
{
	TempHome home;
	const std::string counter = home.path("board-sleeps");
	ScopedEnv env("VEHICLED_SIM_SLEEP_COUNTER", counter);
	wiringPiSetup();
	auto count = [&counter](off_t at = 0) {
		uint64_t n = 0;
		int fd = open(counter.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_GE(fd, 0);
		if (fd >= 0) {
			EXPECT_EQ(pread(fd, &n, sizeof n, at), static_cast<ssize_t>(sizeof n));
			close(fd);
		}
		return n;
	};
	uint64_t before = count();
	// The second word counts the pwmWrite calls that changed a channel's value: not a value
	// written again, nor any other call.
	pwmWrite(21, 60);
	const uint64_t writes = count(8);
	pwmWrite(21, 70);
	pwmWrite(21, 70);
	digitalWrite(3, 1);
	pwmWrite(21, 71);
	EXPECT_EQ(count(8) - writes, 2u);
	// A thread of its own starts with nothing owed: 400 waits of 5 us are two sleeps, and 199
	// more stay owed until the delay pays them.
	std::thread([] {
		for (int i = 0; i < 400 + 199; i++)
			delayMicroseconds(5);
		delay(1);
	}).join();
	EXPECT_EQ(count() - before, 2u);
}

} // namespace

