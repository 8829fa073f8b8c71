// The built controller as car 0101 with its log on a card that stops taking writes: with the
// log directory on a FUSE file system whose writes are held for 10 s while the car is driven at
// 20 Hz, every command still reaches the board at once, the watchdog stops the car 0.4 to
// 0.5 s after the last command and keeps its 100 ms cycle and its systemd pings, heartbeats
// keep their cadence, and after the release every record made during the stall is in the log,
// in order. And a controller killed mid-drive loses none of the records it made: the next
// start writes them, each once, before its own. Bounds are generous: this is a real clock.
#include "broker.h"
#include "e2e_fixture.h"
#include "stall_fs.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* DEVICE_ID = "AB010100000001"; // model code 0101
constexpr const char* DRIVE_LINE = "[DEBUG] 进入pwm控制\n"; // one per drive command handled

struct TraceCall {
	int64_t ns; // CLOCK_MONOTONIC, as steady_clock
	std::string text;
};

std::vector<TraceCall> pwm_writes(const std::string& trace_path)
{
	std::vector<TraceCall> out;
	for (const std::string& line : read_lines(trace_path)) {
		std::istringstream in(line);
		int64_t ns;
		std::string name;
		if (!(in >> ns >> name) || name != "pwmWrite")
			continue;
		out.push_back({ns, line.substr(line.find(' ') + 1)});
	}
	return out;
}

std::string drive_command(int mode, int val)
{
	long expiry = static_cast<long>(time(nullptr)) + 3600;
	return R"({"head":{"message_type":3},"body":{"token":"e2e-token","token_time":")" +
	       std::to_string(expiry) + R"(","pwm_ctrl":{"type":1,"mode":)" + std::to_string(mode) +
	       R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t count_of(const std::string& text, const std::string& word)
{
	size_t n = 0;
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
		n++;
	return n;
}

// The systemd notification socket the controller reports to (NOTIFY_SOCKET), with the
// arrival time of each message.
class NotifySocket {
public:
	explicit NotifySocket(const std::string& path) : path_(path)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
		timeval tv{0, 100000};
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		reader_ = std::thread([this] {
			char buf[4096];
			while (!stop_) {
				ssize_t n = recv(fd_, buf, sizeof buf, 0);
				if (n <= 0)
					continue;
				std::lock_guard<std::mutex> g(lock_);
				got_.emplace_back(now_ns(), std::string(buf, static_cast<size_t>(n)));
			}
		});
	}
	~NotifySocket()
	{
		stop_ = true;
		reader_.join();
		close(fd_);
		unlink(path_.c_str());
	}
	// Arrival times of the messages that hold text.
	std::vector<int64_t> times_of(const std::string& text) const
	{
		std::lock_guard<std::mutex> g(lock_);
		std::vector<int64_t> out;
		for (const auto& [ns, m] : got_)
			if (m.find(text) != std::string::npos)
				out.push_back(ns);
		return out;
	}

private:
	std::string path_;
	int fd_ = -1;
	std::atomic<bool> stop_{false};
	mutable std::mutex lock_;
	std::vector<std::pair<int64_t, std::string>> got_;
	std::thread reader_;
};

// Largest gap between successive times within [from, to], counting from from and to to.
double largest_gap_ms(const std::vector<int64_t>& times, int64_t from, int64_t to)
{
	int64_t last = from;
	int64_t gap = 0;
	for (int64_t t : times) {
		if (t < from || t > to)
			continue;
		gap = std::max(gap, t - last);
		last = t;
	}
	gap = std::max(gap, to - last);
	return static_cast<double>(gap) / 1e6;
}

class LogStallE2ETest : public VehicleE2ETest {
protected:
	void SetUp() override { prepare("vehicled-logstall-e2e", DEVICE_ID, "1.0.0\n"); }
	void TearDown() override
	{
		// A process whose write is held cannot end: let the file system go first.
		fs_.release();
		if (HasFailure())
			std::printf("--- stall_fs ---\n%s\n", fs_.log().c_str());
		VehicleE2ETest::TearDown();
	}
	// Starts the controller and waits for its subscription to the app's topic.
	void start_and_subscribe(Broker& broker, const std::map<std::string, std::string>& extra = {})
	{
		start(broker.port(), extra);
		ASSERT_TRUE(broker.wait_log(std::string("app2dev/") + DEVICE_ID, 90s)) << broker.log();
	}

	StallFs fs_;
};

TEST_F(LogStallE2ETest, DrivingThroughATenSecondStallOfTheLogFile)
{
	const std::string back = work_ + "/card";
	ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((home_ + "/log").c_str(), 0755), 0);
	std::string why;
	if (!fs_.mount(back, home_ + "/log", &why))
		GTEST_SKIP() << "no FUSE here: " << why;

	Broker broker;
	NotifySocket notify(work_ + "/notify");
	// A 2 s systemd watchdog: the controller pings at least every second.
	start_and_subscribe(broker, {{"NOTIFY_SOCKET", work_ + "/notify"}, {"WATCHDOG_USEC", "2000000"}});
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	ASSERT_TRUE(app.subscribe(DEVICE_ID)); // heartbeats, about every 3 s
	// The status thread sends its first heartbeat some seconds after the workers start.
	ASSERT_GE(app.wait_count(DEVICE_ID, 1, 30s), 1u);
	const std::string topic = std::string("app2dev/") + DEVICE_ID;
	const size_t first_write = pwm_writes(trace_).size();

	// 20 Hz for 8 s; the card stops taking writes after 1 s and for 10 s, so the last 3 s of
	// the stall see the watchdog alone.
	constexpr int COMMANDS = 160;
	std::vector<int64_t> sent;
	std::vector<int64_t> beats;
	size_t beats_seen = app.messages(DEVICE_ID).size();
	const auto t0 = std::chrono::steady_clock::now();
	int64_t blocked_at = 0, released_at = 0;
	for (int tick = 0; tick < 220; tick++) { // 11 s in 50 ms ticks
		std::this_thread::sleep_until(t0 + tick * 50ms);
		if (tick == 20) {
			fs_.block();
			blocked_at = now_ns();
		}
		if (tick < COMMANDS) {
			sent.push_back(now_ns());
			ASSERT_TRUE(app.publish(topic, drive_command(1, 200)));
		}
		size_t n = app.messages(DEVICE_ID).size();
		for (; beats_seen < n; beats_seen++)
			beats.push_back(now_ns());
	}
	const int64_t stall_end = now_ns();
	const std::string log_before_release = read_file(home_ + "/log/log.log");
	fs_.release();
	released_at = now_ns();
	EXPECT_NE(fs_.log().find("released"), std::string::npos);
	EXPECT_EQ(fs_.log().find("released 0"), std::string::npos) << "no write was held: the stall was not real";

	// Every command reached the board at once. A command held by the card would be seconds
	// late; the bound leaves room for a loaded machine or a sanitizer build (the benchmark
	// measures the 100 ms goal).
	std::vector<TraceCall> w = pwm_writes(trace_);
	std::vector<int64_t> drives;
	for (size_t i = first_write; i < w.size(); i++)
		if (w[i].text == "pwmWrite 21 55")
			drives.push_back(w[i].ns);
	ASSERT_EQ(drives.size(), static_cast<size_t>(COMMANDS));
	int late = 0;
	double worst_ms = 0;
	for (int i = 0; i < COMMANDS; i++) {
		double ms = static_cast<double>(drives[i] - sent[i]) / 1e6;
		worst_ms = std::max(worst_ms, ms);
		late += ms > 500.0;
	}
	EXPECT_EQ(late, 0) << "worst " << worst_ms << " ms";

	// The watchdog stops the car 0.4 to 0.5 s after the last command and repeats every 100 ms
	// while the card still holds its writes.
	std::vector<int64_t> stops;
	for (size_t i = first_write; i < w.size(); i++)
		if (w[i].text == "pwmWrite 21 75" && w[i].ns > drives.back() && w[i].ns < stall_end)
			stops.push_back(w[i].ns);
	ASSERT_FALSE(stops.empty()) << "the watchdog never stopped the car";
	const double stop_ms = static_cast<double>(stops.front() - drives.back()) / 1e6;
	EXPECT_GE(stop_ms, 350.0);
	EXPECT_LE(stop_ms, 900.0);
	EXPECT_GE(stops.size(), 20u) << "the watchdog's cycle stopped during the stall";
	EXPECT_LE(largest_gap_ms(stops, stops.front(), stall_end), 300.0);

	// Heartbeats (about every 3 s) and systemd's pings (at least every second) go on.
	EXPECT_GE(beats.size(), 4u);
	EXPECT_LE(largest_gap_ms(beats, blocked_at, stall_end), 4500.0);
	EXPECT_LE(largest_gap_ms(notify.times_of("WATCHDOG=1"), blocked_at, stall_end), 2000.0);

	// Nothing made during the stall is lost: every command's record, in time order, and no
	// record dropped (the buffer holds far more than 10 s of this).
	EXPECT_LT(count_of(log_before_release, DRIVE_LINE), static_cast<size_t>(COMMANDS));
	EXPECT_TRUE(wait_until([&] { return count_of(log(), DRIVE_LINE) >= static_cast<size_t>(COMMANDS); }, 20s))
		<< count_of(log(), DRIVE_LINE);
	const std::string after = log();
	EXPECT_EQ(count_of(after, DRIVE_LINE), static_cast<size_t>(COMMANDS));
	EXPECT_EQ(after.find("records dropped"), std::string::npos);
	std::string last_stamp;
	int out_of_order = 0;
	for (const std::string& line : read_lines(home_ + "/log/log.log")) {
		if (line.size() < 23)
			continue;
		std::string stamp = line.substr(0, 23); // "2027-01-01 12:00:00.123"
		out_of_order += stamp < last_stamp && last_stamp.substr(0, 19) != stamp.substr(0, 19);
		last_stamp = std::max(last_stamp, stamp);
	}
	EXPECT_EQ(out_of_order, 0);
	EXPECT_GT(released_at, blocked_at);
	EXPECT_TRUE(proc_->running());
}

TEST_F(LogStallE2ETest, KilledMidDriveItsRecordsAreWrittenAtTheNextStartOnce)
{
	Broker broker;
	start_and_subscribe(broker);
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	const std::string topic = std::string("app2dev/") + DEVICE_ID;
	const size_t first_write = pwm_writes(trace_).size();
	constexpr int COMMANDS = 40;
	auto drive_writes = [&] {
		std::vector<TraceCall> w = pwm_writes(trace_);
		size_t n = 0;
		for (size_t i = first_write; i < w.size(); i++)
			n += w[i].text == "pwmWrite 21 55";
		return n;
	};
	const auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < COMMANDS; i++) {
		std::this_thread::sleep_until(t0 + i * 50ms);
		ASSERT_TRUE(app.publish(topic, drive_command(1, 200)));
	}
	ASSERT_TRUE(wait_until([&] { return drive_writes() == static_cast<size_t>(COMMANDS); }, 5s)) << drive_writes();
	std::this_thread::sleep_for(20ms); // the last command's records are made, not yet written
	proc_->kill_now();
	const std::string at_kill = log();

	start(broker.port());
	ASSERT_TRUE(wait_log("日志初始化成功", 30s));
	ASSERT_TRUE(wait_until([&] { return count_of(log(), "日志初始化成功") >= 2; }, 30s)) << log();
	const std::string after = log();
	EXPECT_EQ(count_of(after, DRIVE_LINE), static_cast<size_t>(COMMANDS))
		<< "at the kill the file held " << count_of(at_kill, DRIVE_LINE);
	// All of them before the new start's first record.
	const size_t second_start = after.rfind("日志初始化成功");
	EXPECT_GT(second_start, after.rfind(DRIVE_LINE));
	std::printf("records of %zu of %d commands were in the file at the kill\n", count_of(at_kill, DRIVE_LINE), COMMANDS);
}

} // namespace
