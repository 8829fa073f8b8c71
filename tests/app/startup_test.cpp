// main's start-up through its stage seam: the stages in their order, and for each stage that
// must not fail its exit code and its log line, with none of the later stages run; the power
// monitor and the sound server only warn. Codes and lines typed from the start-up table.
#include "app/startup.h"
#include "app/threads.h"
#include "core/command.h"
#include "core/settings.h"
#include "messaging/mqtt_client.h"
#include "notify_listener.h"
#include "test_support.h"
#include "transcript.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::vector<int> s_ran;     // stages called, in order
int s_failing = -1;         // the stage that fails
int s_failure = 1;          // what it returns

template <int Stage>
int fake_stage()
{
	s_ran.push_back(Stage);
	return Stage == s_failing ? s_failure : 0;
}

const startup_stage_fn fakes[STARTUP_STAGE_COUNT] = {
	fake_stage<0>, fake_stage<1>, fake_stage<2>, fake_stage<3>, fake_stage<4>,
	fake_stage<5>, fake_stage<6>, fake_stage<7>, fake_stage<8>,
};

class StartupTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		home_.open_log();   // stands in for the log stage, which is faked too
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), fakes[i]);
	}
	void TearDown() override
	{
		for (int i = 0; i < STARTUP_STAGE_COUNT; i++)
			startup_set_stage(static_cast<startup_stage>(i), nullptr);
		s_failing = -1;
		s_failure = 1;
	}
	TempHome home_;
};

TEST_F(StartupTest, StagesRunInOrderAndEachFailureHasItsCodeAndLine)
{
	const struct {
		int failing;          // -1: none
		int failure;          // the stage's result
		int exit_code;
		Transcript log;       // the start-up's own records (the stages are fakes)
	} rows[] = {
		{-1, 0, 0, {}},
		{STARTUP_LOG, 2, -1, {{"ERROR", "日志初始化失败，错误代码：2"}}},
		{STARTUP_GPIO, -1, -2, {{"FATAL", "WiringPi setup failed!"}}},
		{STARTUP_ID, 1, -3, {{"ERROR", "设备id读取失败"}}},
		{STARTUP_TOPICS, 1, -4, {{"ERROR", "设备id判断失败"}}},
		{STARTUP_CONFIG, 1, -5, {{"ERROR", "请求数据失败"}}},
		{STARTUP_I2C, 1, -6, {{"ERROR", "软件iic初始化失败"}}},
		{STARTUP_MONITOR, 1, 0, {{"WARN", "此版本电压没有使用INA226"}}},
		{STARTUP_AUDIO, -1, 0, {{"WARN", "audio初始化有问题"}}},
		{STARTUP_THREADS, 4, -7, {{"WARN", "多线程初始化失败"}}},
	};
	for (const auto& r : rows) {
		SCOPED_TRACE("failing stage " + std::to_string(r.failing));
		s_ran.clear();
		s_failing = r.failing;
		s_failure = r.failure;
		LogTail tail(home_);
		EXPECT_EQ(startup_run(), r.exit_code);
		// Every stage up to the failing one, in order; after a fatal failure no other.
		std::vector<int> expected;
		int last = r.exit_code != 0 ? r.failing : STARTUP_STAGE_COUNT - 1;
		for (int i = 0; i <= last; i++)
			expected.push_back(i);
		EXPECT_EQ(s_ran, expected);
		// Once the log is open, this build says first that its board is simulated.
		Transcript want = r.log;
		if (r.failing != STARTUP_LOG)
			want.insert(want.begin(), {"WARN", "simulated board: this build drives no real pins; it is not for a vehicle"});
		EXPECT_TRUE(same_transcript(want, tail.take()));
	}
}

// A setting with a bad value: one warn line, once the log is open and before any later stage,
// naming the setting, the value and what is used instead.
TEST_F(StartupTest, BadSettingValuesAreSaidOnceLoggingIsOpen)
{
	ScopedEnv jitter("VEHICLED_RECONNECT_JITTER_MS", "9000");
	ScopedEnv presence("VEHICLED_PRESENCE", "yes");
	settings_reload();
	s_ran.clear();
	EXPECT_EQ(startup_run(), 0);
	std::string log = home_.log();
	settings_reload();
	const std::string jitter_line =
		"[WARN] VEHICLED_RECONNECT_JITTER_MS=\"9000\" is not a whole number from 0 to 8000: using 0\n";
	const std::string presence_line = "[WARN] VEHICLED_PRESENCE=\"yes\" is not on or off: using off\n";
	size_t at = log.find(presence_line);
	ASSERT_NE(at, std::string::npos) << log;
	at = log.find(jitter_line, at);
	ASSERT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find(jitter_line, at + 1), std::string::npos) << "said once";
}

// The workers' stage starts the six entries in index order (0 watchdog, 1 status, 2 camera,
// 3 MQTT, 4 time base, 5 audio): on the -7 path the threads before the failing one are the
// ones left running. The creator records each entry and starts nothing; the sixth start fails.
std::vector<thread_entry_fn> s_entries;
int recording_creator(pthread_t*, const pthread_attr_t*, thread_entry_fn entry, void*)
{
	s_entries.push_back(entry);
	return s_entries.size() == WORKER_THREADS ? EAGAIN : 0;
}

TEST_F(StartupTest, WorkersStartInIndexOrderAndAFailedStartEndsWithMinusSeven)
{
	startup_set_stage(STARTUP_THREADS, nullptr);   // the real stage, with the recording creator
	for (auto& t : g_thread)
		t = pthread_t{};
	s_entries.clear();
	thread_set_creator(recording_creator);
	LogTail tail(home_);
	int rc = startup_run();
	thread_set_creator(nullptr);
	EXPECT_EQ(rc, -7);
	EXPECT_EQ(s_entries, (std::vector<thread_entry_fn>{thread_exit_time, thread_mqtt_beat, thread_open_browser,
							     thread_mqtt_reconnect, thread_time_calculation,
							     thread_play_mp3}));
	// Reported twice: by the thread start, then by main.
	EXPECT_TRUE(same_transcript({{"WARN", "simulated board: this build drives no real pins; it is not for a vehicle"},
				     {"ERROR", "创建线程 5 失败"}, {"WARN", "多线程初始化失败"}},
				    tail.take()));
}

// A pactl that never answers is ended by the bound of the start-up's tools (1 s here), and
// systemd is asked for the time that takes so that its start timeout does not end the start
// first: the sound-server stage fails with both statuses and its warn line, and the start goes
// on to the workers instead of hanging before any of them runs. The fake answers after 30 s, so that
// without the bound the test ends too, with the lines missing.
TEST_F(StartupTest, HangingPactlIsEndedByTheToolBound)
{
	FakeTools tools;
	tools.rule("pactl", "*", 0, "", 30000);
	ScopedEnv bound("VEHICLED_TOOL_TIMEOUT_S", "1");
	settings_reload();
	SleepRecorder sleeps;   // the 3 s between the two loads
	// Under systemd the stage first asks for its time on top of the start timeout: two runs of
	// 1 s and 2 s of grace, the 3 s between and 10 s of margin.
	const std::string address = "@vehicled-startup-test-" + std::to_string(getpid());
	NotifyListener systemd(address);
	ASSERT_TRUE(systemd.bound());
	ScopedEnv socket_env("NOTIFY_SOCKET", address);
	startup_set_stage(STARTUP_AUDIO, nullptr);
	s_ran.clear();
	EXPECT_EQ(startup_run(), 0);
	EXPECT_EQ(systemd.drain(), std::vector<std::string>{"EXTEND_TIMEOUT_USEC=19000000"});
	EXPECT_EQ(s_ran.back(), STARTUP_THREADS);
	std::string log = home_.log();
	size_t first = log.find("[WARN] pactl did not end within 1 s: ended\n");
	ASSERT_NE(first, std::string::npos) << log;
	EXPECT_NE(log.find("[WARN] pactl did not end within 1 s: ended\n", first + 1), std::string::npos) << log;
	EXPECT_NE(log.find("[WARN] 麦命令执行失败，返回状态码: -1\n"), std::string::npos) << log;
	EXPECT_NE(log.find("[WARN] 喇叭命令执行失败，返回状态码: -1\n"), std::string::npos) << log;
	EXPECT_NE(log.find("[WARN] audio初始化有问题\n"), std::string::npos) << log;
	EXPECT_EQ(tools.calls("pactl").size(), 2u);
	// The bound is the start-up's: lifted again for the main thread when the stages end.
	tools.clear_rules("pactl");
	tools.rule("pactl", "*", 0, "", 1500);
	EXPECT_EQ(command_system("pactl list"), 0);
	settings_reload();
}

} // namespace
