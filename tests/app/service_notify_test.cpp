// systemd's notify protocol as the controller speaks it: the datagrams a listener on
// NOTIFY_SOCKET receives (path and abstract addresses), silence outside systemd, refused
// addresses, the watchdog's rate limit, the drive watchdog loop feeding it, and the built
// binary announcing itself once its workers run.
#include "app/service_notify.h"
#include "app/threads.h"
#include "core/monotonic_clock.h"
#include "core/progress.h"
#include "core/settings.h"
#include "messaging/mqtt_client.h"
#include "network/wifi.h"
#include "motion/device_control.h"
#include "notify_listener.h"
#include "test_support.h"
#include "transcript.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <thread>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string abstract_name()
{
	std::random_device rd;
	return "@vehicled-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

class ServiceNotifyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		unsetenv("WATCHDOG_USEC");
		unsetenv("WATCHDOG_PID");
		service_watchdog_reset();
	}
	void TearDown() override
	{
		unsetenv("NOTIFY_SOCKET");
		unsetenv("WATCHDOG_USEC");
		unsetenv("WATCHDOG_PID");
		service_watchdog_reset();
		remove_tree(dir_);
	}
	std::string dir_ = make_temp_dir("vehicled-notify");
};

} // namespace

TEST_F(ServiceNotifyTest, ReadyReachesPathAndAbstractSockets)
{
	for (const std::string& address : {dir_ + "/notify", abstract_name()}) {
		NotifyListener listener(address);
		ASSERT_TRUE(listener.bound()) << address;
		ScopedEnv socket_env("NOTIFY_SOCKET", address);
		EXPECT_EQ(service_notify_ready(), 0) << address;
		EXPECT_EQ(listener.receive(), std::optional<std::string>("READY=1")) << address;
		EXPECT_EQ(service_notify("STATUS=x"), 0);
		EXPECT_EQ(listener.receive(), std::optional<std::string>("STATUS=x")) << address;
	}
}

TEST_F(ServiceNotifyTest, SilentWithoutNotifySocket)
{
	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv usec("WATCHDOG_USEC", "1000000");
	unsetenv("NOTIFY_SOCKET");
	EXPECT_EQ(service_notify_ready(), 1);
	EXPECT_EQ(service_notify_watchdog(), 1);
	{
		ScopedEnv empty("NOTIFY_SOCKET", "");
		EXPECT_EQ(service_notify_ready(), 1);
	}
	EXPECT_TRUE(listener.drain().empty());
}

TEST_F(ServiceNotifyTest, UnusableAddressesFailWithoutHarm)
{
	const std::string cases[] = {
		"relative/notify",               // neither a path nor an abstract name
		"vsock:2:999",                   // other transports are not spoken
		"/",                             // nothing after the lead character
		"@",                             //
		"/" + std::string(200, 'x'),     // longer than sun_path: refused, never cut
		"@" + std::string(200, 'x'),     //
		dir_ + "/missing/notify",        // no listener there
	};
	for (const std::string& address : cases) {
		ScopedEnv socket_env("NOTIFY_SOCKET", address);
		EXPECT_EQ(service_notify("READY=1"), -1) << address;
	}
}

TEST_F(ServiceNotifyTest, WatchdogPingsAtHalfTheIntervalSystemdAskedFor)
{
	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	ScopedEnv usec("WATCHDOG_USEC", "2000000");
	struct Step {
		int64_t now_us;
		int result;
	} steps[] = {
		{5000000, 0},  // first call: pings at once
		{5100000, 1},  // the following 100 ms cycles stay quiet
		{5999999, 1},  // just short of half the interval
		{6000000, 0},  // half the interval after the last ping
		{6500000, 1},
		{7000000, 0},
	};
	for (const Step& s : steps) {
		EXPECT_EQ(service_notify_watchdog(s.now_us), s.result) << s.now_us;
		if (s.result == 0)
			EXPECT_EQ(listener.receive(), std::optional<std::string>("WATCHDOG=1")) << s.now_us;
		else
			EXPECT_TRUE(listener.drain().empty()) << s.now_us;
	}
}

TEST_F(ServiceNotifyTest, WatchdogOnlyWhenAskedForThisProcess)
{
	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	std::string self = std::to_string(getpid());
	struct Case {
		const char* usec; // nullptr: unset
		std::string pid;  // empty: unset
		int result;
	} cases[] = {
		{nullptr, "", 1},           // no WatchdogSec in the unit
		{"0", "", 1},
		{"-5", "", 1},
		{"abc", "", 1},
		{"1000000x", "", 1},
		{"1000000", std::to_string(getpid() + 1), 1}, // inherited by a child of the watched process
		{"1000000", self, 0},
		{"1000000", "", 0},         // older systemd leaves WATCHDOG_PID out
	};
	for (const Case& c : cases) {
		service_watchdog_reset();
		if (c.usec)
			setenv("WATCHDOG_USEC", c.usec, 1);
		else
			unsetenv("WATCHDOG_USEC");
		if (c.pid.empty())
			unsetenv("WATCHDOG_PID");
		else
			setenv("WATCHDOG_PID", c.pid.c_str(), 1);
		EXPECT_EQ(service_notify_watchdog(1000000), c.result) << (c.usec ? c.usec : "unset") << " " << c.pid;
		std::vector<std::string> got = listener.drain();
		EXPECT_EQ(got.size(), c.result == 0 ? 1u : 0u);
	}
}

TEST_F(ServiceNotifyTest, DriveWatchdogLoopFeedsTheWatchdog)
{
	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	ScopedEnv usec("WATCHDOG_USEC", "60000000");
	SleepRecorder sleeps;
	int32_t saved_count = g_devcontrol_exit_count.load();
	for (int i = 0; i < 10; i++)
		exit_time_cycle();
	g_devcontrol_exit_count = saved_count;
	// Ten quick cycles fall within one half interval: one ping; the status, unchanged, once.
	std::vector<std::string> got = listener.drain();
	EXPECT_EQ(std::count(got.begin(), got.end(), "WATCHDOG=1"), 1);
	EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; }), 1)
		<< got.size();
}

// systemd's watchdog is fed only while the MQTT thread (inside a message) and the status thread
// make progress. Here each is stuck on the Wi-Fi lock, which the test holds, with a tool bound
// of 1 s: allowed the bound, the 2 s before a kill and the 10 s margin (13 s) per step. Time is
// the monotonic clock handed in; the threads' marks are real.
TEST_F(ServiceNotifyTest, WatchdogNotFedWhileAThreadIsStuck)
{
	TempHome home;
	home.open_log();
	FakeTools tools;
	tools.rule("nmcli", "*", 0, "yes:tavik\n");
	ScopedEnv bound("VEHICLED_TOOL_TIMEOUT_S", "1");
	settings_reload();
	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	ScopedEnv usec("WATCHDOG_USEC", "2000000");
	SleepRecorder sleeps;
	const struct {
		const char* thread;
		std::function<void()> run;   // what the thread does up to the lock
	} cases[] = {
		{"thread_mqtt_reconnect", [] {
			 mqtt_thread_bounds();
			 const char scan[] = R"({"head":{"message_type":2003},"body":{}})";
			 struct mosquitto_message msg{};
			 msg.payload = const_cast<char*>(scan);
			 msg.payloadlen = static_cast<int>(sizeof scan - 1);
			 on_message(nullptr, nullptr, &msg);
		 }},
		{"thread_mqtt_beat", [] { mqtt_beat_start(); }},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.thread);
		service_watchdog_reset();
		size_t mark = home.log().size();
		std::atomic<bool> done{false};
		std::unique_lock<std::recursive_mutex> held(wifi_lock());
		std::thread stuck([&] {
			c.run();
			done = true;
		});
		// Waiting for the lock now; within its allowance systemd is fed.
		int64_t start = monotonic_us();
		std::this_thread::sleep_for(200ms);
		EXPECT_EQ(service_notify_watchdog(start + 12000000), 0);
		EXPECT_EQ(listener.receive(), std::optional<std::string>("WATCHDOG=1"));
		// Beyond it: no ping, and one line naming the thread, however often asked.
		EXPECT_EQ(service_notify_watchdog(start + 14000000), 2);
		EXPECT_EQ(service_notify_watchdog(start + 20000000), 2);
		EXPECT_TRUE(listener.drain().empty());
		std::string log = home.log().substr(mark);
		const std::string line = std::string("[ERROR] Liveness: ") + c.thread + " stopped: no progress for ";
		EXPECT_NE(log.find(line), std::string::npos) << log;
		EXPECT_EQ(log.find(line), log.rfind(line)) << log;
		EXPECT_NE(log.find("(allowed 13 s); systemd's watchdog is no longer fed"), std::string::npos) << log;
		// Let go, it finishes, and systemd is fed again.
		held.unlock();
		stuck.join();
		EXPECT_TRUE(done);
		EXPECT_EQ(service_notify_watchdog(start + 21000000), 0);
		EXPECT_EQ(listener.receive(), std::optional<std::string>("WATCHDOG=1"));
		EXPECT_NE(home.log().find(std::string("[WARN] Liveness: ") + c.thread + " moves again"), std::string::npos);
	}
	g_webrtc_index = 0;
	settings_reload();
}

// A thread that runs given work on itself: the progress marks belong to the calling thread.
class MarkingThread {
public:
	MarkingThread() : thread_([this] { serve(); }) {}
	~MarkingThread()
	{
		run(nullptr);
		thread_.join();
	}
	// Runs work on the thread and waits until it has run; null ends the thread.
	void run(std::function<void()> work)
	{
		std::unique_lock<std::mutex> guard(lock_);
		work_ = work ? std::move(work) : std::function<void()>([this] { end_ = true; });
		pending_ = true;
		changed_.notify_all();
		changed_.wait(guard, [&] { return !pending_; });
	}

private:
	void serve()
	{
		std::unique_lock<std::mutex> guard(lock_);
		while (!end_) {
			changed_.wait(guard, [&] { return pending_; });
			work_();
			pending_ = false;
			changed_.notify_all();
		}
	}
	std::mutex lock_;
	std::condition_variable changed_;
	std::function<void()> work_;
	bool pending_ = false, end_ = false;
	std::thread thread_;
};

// Two late threads, one after the other: each is named when it stops and when it moves again,
// and systemd is said to be fed again only once neither is late.
TEST_F(ServiceNotifyTest, EachLateThreadIsNamedWhenItStopsAndWhenItMovesAgain)
{
	TempHome home;
	home.open_log();
	LogTail tail(home);
	service_watchdog_reset();
	MarkingThread mqtt, status;
	mqtt.run([] { progress_watch(PROGRESS_MQTT, "thread_mqtt_reconnect", 5000000, false); });
	int64_t t0 = monotonic_us();
	status.run([] { progress_watch(PROGRESS_STATUS, "thread_mqtt_beat", 1000000, true); });
	EXPECT_EQ(service_notify_watchdog(t0 + 2500000), 2);

	// The status thread moves again (and is allowed longer); the MQTT thread begins a message
	// and stays in it past its allowance.
	int64_t t1 = monotonic_us();
	mqtt.run([] { progress_busy(); });
	status.run([] { progress_watch(PROGRESS_STATUS, "thread_mqtt_beat", 60000000, true); });
	EXPECT_EQ(service_notify_watchdog(t1 + 6000000 + (monotonic_us() - t1)), 2);
	mqtt.run([] { progress_idle(); });
	EXPECT_EQ(service_notify_watchdog(monotonic_us()), 1) << "no systemd here: no ping";

	Transcript expected = {
		{"ERROR", "Liveness: thread_mqtt_beat stopped: no progress for 2 s in its own work (allowed 1 s); "
			  "systemd's watchdog is no longer fed"},
		{"WARN", "Liveness: thread_mqtt_beat moves again"},
		{"ERROR", "Liveness: thread_mqtt_reconnect stopped: no progress for 6 s in its own work (allowed 5 s); "
			  "systemd's watchdog is no longer fed"},
		{"WARN", "Liveness: thread_mqtt_reconnect moves again; systemd's watchdog is fed again"},
	};
	EXPECT_TRUE(same_transcript(expected, tail.take()));
	status.run([] { progress_idle(); });
	service_watchdog_reset();
}

// What systemctl status shows: link, model, time since the last command.
TEST_F(ServiceNotifyTest, StatusTextAndItsRepeats)
{
	struct Case {
		bool connected;
		const char* model;
		int64_t idle_s;
		const char* text;
	} cases[] = {
		{true, "car0101", 12, "connected to the broker, car0101, last command 12 s ago"},
		{false, "tank0202", 0, "not connected to the broker, tank0202, last command 0 s ago"},
		{true, "ptz0401", -1, "connected to the broker, ptz0401, no command yet"},
		{false, nullptr, -1, "not connected to the broker, no model, no command yet"},
		{true, "", 3, "connected to the broker, no model, last command 3 s ago"},
	};
	for (const auto& c : cases) {
		char buf[160];
		int n = service_status_text(buf, sizeof buf, c.connected, c.model, c.idle_s);
		EXPECT_STREQ(buf, c.text);
		EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
	}
	char small[10];
	EXPECT_EQ(service_status_text(small, sizeof small, true, "car0101", 1), 9);
	EXPECT_STREQ(small, "connected");

	std::string address = dir_ + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	service_watchdog_reset();
	// A new text at once, the same one again only after a minute.
	EXPECT_EQ(service_notify_status("a", 1000000), 0);
	EXPECT_EQ(service_notify_status("a", 2000000), 1);
	EXPECT_EQ(service_notify_status("b", 3000000), 0);
	EXPECT_EQ(service_notify_status("b", 62000000), 1);
	EXPECT_EQ(service_notify_status("b", 63000000), 0);
	EXPECT_EQ(listener.drain(), (std::vector<std::string>{"STATUS=a", "STATUS=b", "STATUS=b"}));
}

TEST(ServiceNotifyProcessTest, BinaryAnnouncesReadinessAndFeedsTheWatchdog)
{
	std::string work = make_temp_dir("vehicled-notify-e2e");
	std::string home = work + "/home";
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	write_file(home + "/Deviceld.txt", "AB010100000001\n");
	write_file(home + "/version.conf", "1.0.0\n");
	std::string address = work + "/notify";
	NotifyListener listener(address);
	ASSERT_TRUE(listener.bound());
	FakeTools tools;
	VehicledProcess proc({{"VEHICLED_HOME", home},
			      {"VEHICLED_BROKER_PORT", "1"}, // nothing listens: no traffic leaves loopback
			      {"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			      {"VEHICLED_CONFIG_TIMEOUT", "2"},
			      {"VEHICLED_NM_CONNECTIONS_DIR", work + "/nm"},
			      {"VEHICLED_THERMAL_FILE", work + "/temp"},
			      {"NOTIFY_SOCKET", address},
			      {"WATCHDOG_USEC", "1000000"}},
			     work);
	ASSERT_GT(proc.pid(), 0);
	// Start-up pauses at least 13 s before the workers run; READY=1 comes after them.
	std::vector<std::string> got;
	bool ready = false, fed = false, status = false;
	auto end = std::chrono::steady_clock::now() + 90s;
	while (!(ready && fed && status) && std::chrono::steady_clock::now() < end && proc.running()) {
		auto m = listener.receive(500ms);
		if (!m)
			continue;
		got.push_back(*m);
		ready = ready || *m == "READY=1";
		fed = fed || (ready && *m == "WATCHDOG=1");
		// No broker listens on port 1.
		status = status || *m == "STATUS=not connected to the broker, car0101, no command yet";
	}
	// The log's writer thread writes the status thread's first line shortly after it is made.
	wait_until([&] { return read_file(home + "/log/log.log").find("thread_mqtt_beat start") != std::string::npos; },
		   5s);
	std::string log = read_file(home + "/log/log.log");
	EXPECT_TRUE(ready) << log << proc.err();
	EXPECT_TRUE(fed) << log << proc.err();
	EXPECT_TRUE(status) << log << proc.err();
	EXPECT_NE(log.find("thread_mqtt_beat start"), std::string::npos) << log;
	for (const std::string& m : got)
		EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1" || m.rfind("STATUS=", 0) == 0 ||
			    m.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0)
			<< m;
	EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
	// The sound server's stage asked for its time before the start ended: two pactl runs of the
	// default bound (180 s) and 2 s of grace each, the 3 s between and 10 s of margin.
	const int64_t tool_time_us = (2 * (180 + 2) + 3 + 10) * 1000000LL;
	auto extend = std::find(got.begin(), got.end(), "EXTEND_TIMEOUT_USEC=" + std::to_string(tool_time_us));
	EXPECT_LT(extend, std::find(got.begin(), got.end(), "READY=1"));
	proc.kill_now();
	remove_tree(work);
}
