// Audio playback: the sound-server set-up, the receiver's exact-case members, the player with
// its 3001 reports (a real player thread against fake sudo and ffplay), a new command while a
// clip plays, hostile links, and an idle player that uses no processor time.
#include "core/settings.h"
#include "identity/device_id.h"
#include "media/audio.h"
#include "test_support.h"
#include "transcript.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::FakeTools;
using testsupport::SleepRecorder;
using testsupport::TempHome;

namespace {

using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

// The 3001 reports in the log, compact text each.
std::vector<std::string> logged_reports(const std::string& log)
{
	std::vector<std::string> found;
	for (std::size_t at = log.find("] {"); at != std::string::npos; at = log.find("] {", at + 1)) {
		cJSON* doc = cJSON_ParseWithOpts(log.c_str() + at + 2, nullptr, false);
		const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "head"), "message_type");
		if (cJSON_IsNumber(type) && type->valueint == 3001) {
			char* text = cJSON_PrintUnformatted(doc);
			found.emplace_back(text);
			cJSON_free(text);
		}
		cJSON_Delete(doc);
	}
	return found;
}

void receive(const std::string& body)
{
	cJSON* doc = cJSON_Parse(body.c_str());
	ASSERT_NE(doc, nullptr) << body;
	audioplay_mqtt_receive(doc);
	cJSON_Delete(doc);
}

// The player thread of the process, started once and never stopped, as worker 5 runs it.
void ensure_player()
{
	static std::once_flag s_started;
	std::call_once(s_started, [] { std::thread(audioplay_cycle).detach(); });
}

class AudioTest : public ::testing::Test {
protected:
	AudioTest()
	{
		home_.open_log();
		std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", "AB010100000001");
		tools_.rule("sudo", "*", 0, "@exec");
		canary_ = home_.path("canary");
		reset();
		ensure_player();
	}
	~AudioTest() override
	{
		// Leave the player idle before its tools and log go away.
		EXPECT_TRUE(testsupport::wait_until([] { return audio_status.load() != 0; }, 10s));
		EXPECT_TRUE(testsupport::wait_until([this] { return reports_settled(); }, 10s));
	}

	static void reset()
	{
		std::lock_guard<std::mutex> guard(audio_lock());
		urlbuf[0] = '\0';
		keybuf[0] = '\0';
		audio_volume = 0.8;
		audio_status.store(7);
	}

	// True when every clip that ffplay started has its report.
	bool reports_settled() const
	{
		return logged_reports(home_.log()).size() >= tools_.calls("ffplay").size();
	}

	std::vector<std::string> wait_reports(std::size_t n)
	{
		testsupport::wait_until([&] { return logged_reports(home_.log()).size() >= n; }, 10s);
		return logged_reports(home_.log());
	}

	TempHome home_;
	FakeTools tools_;
	std::string canary_;
};

TEST_F(AudioTest, SoundServerSetUpReportsTheRawStatuses)
{
	SleepRecorder sleeps;
	EXPECT_EQ(audio_init(), 0);
	auto calls = tools_.calls("pactl");
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0], (Argv{"pactl", "load-module", "module-alsa-source", "device=hw:2,0"}));
	EXPECT_EQ(calls[1], (Argv{"pactl", "load-module", "module-alsa-sink", "device=hw:2,0"}));
	EXPECT_EQ(sleeps.requests(), (std::vector<int64_t>{3000000000LL}));

	tools_.rule("pactl", "source", 1);
	tools_.rule("pactl", "sink", 2);
	EXPECT_EQ(audio_init(), -1);
}

TEST_F(AudioTest, ReceiverStoresEachExactCaseMemberOnItsOwn)
{
	// Status values other than 0 keep the player idle, so the globals can be read back.
	const struct {
		const char* body;
		const char* link;
		const char* key;
		int32_t status;
		double volume;
	} steps[] = {
		{R"({"audioLink":"http://h/1.mp3","key":"k1","status":3,"volume":1.5})", "http://h/1.mp3", "k1", 3, 1.5},
		{R"({"key":"k2"})", "http://h/1.mp3", "k2", 3, 1.5},          // no status: nothing starts
		{R"({"audioLink":"http://h/2.mp3","status":4})", "http://h/2.mp3", "k2", 4, 1.5}, // 5 replaced by 4
		{R"({"volume":-0.5})", "http://h/2.mp3", "k2", 5, -0.5},       // no key, no status: 5
		{R"({"AudioLink":"x","KEY":"y","Status":0,"Volume":2})", "http://h/2.mp3", "k2", 5, -0.5},
		{R"({"audioLink":7,"key":"k3","status":"0","volume":"1"})", "http://h/2.mp3", "k3", 5, -0.5},
		{R"({"status":6.9})", "http://h/2.mp3", "k3", 6, -0.5},
	};
	for (const auto& s : steps) {
		SCOPED_TRACE(s.body);
		receive(s.body);
		std::lock_guard<std::mutex> guard(audio_lock());
		EXPECT_STREQ(urlbuf, s.link);
		EXPECT_STREQ(keybuf, s.key);
		EXPECT_EQ(audio_status.load(), s.status);
		EXPECT_DOUBLE_EQ(audio_volume, s.volume);
	}
	EXPECT_TRUE(tools_.calls("ffplay").empty());

	// Overlong texts are cut to their buffers.
	receive("{\"audioLink\":\"" + std::string(600, 'l') + "\",\"key\":\"" + std::string(300, 'k') + "\",\"status\":9}");
	std::lock_guard<std::mutex> guard(audio_lock());
	EXPECT_EQ(std::string(urlbuf), std::string(511, 'l'));
	EXPECT_EQ(std::string(keybuf), std::string(255, 'k'));
}

TEST_F(AudioTest, PlayerReportsSuccessAndFailure)
{
	const struct {
		const char* body;
		int ffplay_status;   // exit status; negative: ended by that signal
		const char* volume_arg;
		const char* report;
	} cases[] = {
		{R"({"audioLink":"http://h/a.mp3","key":"k","status":0,"volume":1.5})", 0, "volume=1.500000",
		 R"({"body":{"type":"audio","audioLink":"http://h/a.mp3","key":"k","status":1,"volume":1.5},"head":{"message_type":3001}})"},
		{R"({"audioLink":"http://unreachable/b.mp3","key":"k2","status":0,"volume":-0.5})", 1, "volume=-0.500000",
		 R"({"body":{"type":"audio","audioLink":"http://unreachable/b.mp3","key":"k2","status":2,"volume":-0.5},"head":{"message_type":3001}})"},
		// A clip stopped by a signal (SIGTERM) has failed too.
		{R"({"audioLink":"http://h/killed.mp3","key":"k2","status":0,"volume":-0.5})", -15, "volume=-0.500000",
		 R"({"body":{"type":"audio","audioLink":"http://h/killed.mp3","key":"k2","status":2,"volume":-0.5},"head":{"message_type":3001}})"},
		// No key: the 0 replaces the 5, the report carries the earlier key.
		{R"({"audioLink":"http://h/c.mp3","status":0})", 0, "volume=-0.500000",
		 R"({"body":{"type":"audio","audioLink":"http://h/c.mp3","key":"k2","status":1,"volume":-0.5},"head":{"message_type":3001}})"},
	};
	std::size_t n = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.body);
		tools_.clear_rules("ffplay");
		if (c.ffplay_status < 0)
			tools_.rule_signal("ffplay", "*", -c.ffplay_status);
		else
			tools_.rule("ffplay", "*", c.ffplay_status);
		receive(c.body);
		auto reports = wait_reports(++n);
		ASSERT_EQ(reports.size(), n);
		EXPECT_EQ(reports.back(), c.report);
		auto play = tools_.calls("ffplay").back();
		cJSON* doc = cJSON_Parse(c.body);
		EXPECT_EQ(play, (Argv{"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af", c.volume_arg,
				      cJSON_GetObjectItem(doc, "audioLink")->valuestring}));
		cJSON_Delete(doc);
	}
	EXPECT_EQ(tools_.calls("sudo").size(), 4u);
}

// The log of the set-up, the receiver and the player, record by record: each member stored or
// refused in order, the player's address line and its outcome (a clip that ends normally, one
// that fails, one whose player is ended by a signal), then the report.
TEST_F(AudioTest, Transcript)
{
	using testsupport::LogRecord;
	using testsupport::Transcript;
	SleepRecorder sleeps; // the set-up's pause between its two modules
	auto report = [](const char* link, const char* key, int status, const char* volume) {
		return LogRecord{"DEBUG", std::string(R"({"body":{"type":"audio","audioLink":")") + link +
						  R"(","key":")" + key + R"(","status":)" + std::to_string(status) +
						  R"(,"volume":)" + volume + R"(},"head":{"message_type":3001}})"};
	};
	// signal > 0: the player is ended by it (the shell reports 128 + signal); < 0: the player
	// and its shell are ended by -signal (the status shows the signal).
	auto player = [this](int status, int signal) {
		return [this, status, signal] {
			tools_.clear_rules("ffplay");
			if (signal > 0)
				tools_.rule_signal("ffplay", "*", signal);
			else if (signal < 0)
				tools_.rule_signal_shell("ffplay", "*", -signal);
			else
				tools_.rule("ffplay", "*", status);
		};
	};
	auto pactl = [this](int source, int sink) {
		return [this, source, sink] {
			tools_.clear_rules("pactl");
			tools_.rule("pactl", "source", source);
			tools_.rule("pactl", "sink", sink);
		};
	};
	struct Row {
		const char* name;
		std::function<void()> prepare;
		const char* body;   // nullptr: audio_init
		bool plays;
		Transcript expected;
	};
	const Row rows[] = {
		{"sound server set up", pactl(0, 0), nullptr, false, {{"DEBUG", "命令执行成功！"}}},
		{"both modules refused", pactl(1, 2), nullptr, false,
		 {{"WARN", "麦命令执行失败，返回状态码: 256"}, {"WARN", "喇叭命令执行失败，返回状态码: 512"}}},
		{"speaker module refused", pactl(0, 3), nullptr, false, {{"WARN", "喇叭命令执行失败，返回状态码: 768"}}},
		{"clip played", player(0, 0), R"({"audioLink":"http://h/a.mp3","key":"k1","status":0,"volume":1.5})", true,
		 {{"DEBUG", "音频链接: http://h/a.mp3"}, {"DEBUG", "音频链接: k1"}, {"DEBUG", "标志: 0"},
		  {"DEBUG", "声量大小: 1.500000"}, {"DEBUG", "播放地址: http://h/a.mp3\n"},
		  {"DEBUG", "播放已成功完成 : http://h/a.mp3 "}, report("http://h/a.mp3", "k1", 1, "1.5")}},
		{"clip failed", player(1, 0), R"({"audioLink":"http://h/b.mp3","key":"k2","status":0,"volume":0.5})", true,
		 {{"DEBUG", "音频链接: http://h/b.mp3"}, {"DEBUG", "音频链接: k2"}, {"DEBUG", "标志: 0"},
		  {"DEBUG", "声量大小: 0.500000"}, {"DEBUG", "播放地址: http://h/b.mp3\n"},
		  {"WARN", "播放失败或中断: http://h/b.mp3 "}, report("http://h/b.mp3", "k2", 2, "0.5")}},
		{"player ended by SIGTERM", player(0, SIGTERM), R"({"audioLink":"http://h/c.mp3","key":"k3","status":0,"volume":1})",
		 true,
		 {{"DEBUG", "音频链接: http://h/c.mp3"}, {"DEBUG", "音频链接: k3"}, {"DEBUG", "标志: 0"},
		  {"DEBUG", "声量大小: 1.000000"}, {"DEBUG", "播放地址: http://h/c.mp3\n"},
		  {"WARN", "播放失败或中断: http://h/c.mp3 "}, report("http://h/c.mp3", "k3", 2, "1")}},
		{"player ended by SIGKILL, the last clip again", player(0, SIGKILL), R"({"status":0})", true,
		 {{"WARN", "错误：无法解析音频链接字段"}, {"WARN", "错误：无法解析音频链接"}, {"DEBUG", "标志: 0"},
		  {"WARN", "错误：无法解析声量字段"}, {"DEBUG", "播放地址: http://h/c.mp3\n"},
		  {"WARN", "播放失败或中断: http://h/c.mp3 "}, report("http://h/c.mp3", "k3", 2, "1")}},
		{"player and its shell ended by SIGTERM", player(0, -SIGTERM),
		 R"({"audioLink":"http://h/e.mp3","key":"k5","status":0,"volume":1})", true,
		 {{"DEBUG", "音频链接: http://h/e.mp3"}, {"DEBUG", "音频链接: k5"}, {"DEBUG", "标志: 0"},
		  {"DEBUG", "声量大小: 1.000000"}, {"DEBUG", "播放地址: http://h/e.mp3\n"},
		  {"WARN", "播放失败或中断: http://h/e.mp3 "}, report("http://h/e.mp3", "k5", 2, "1")}},
		{"no status: nothing plays", player(0, 0), R"({"audioLink":"http://h/d.mp3","key":"k4"})", false,
		 {{"DEBUG", "音频链接: http://h/d.mp3"}, {"DEBUG", "音频链接: k4"}, {"WARN", "错误：无法解析标志字段"},
		  {"WARN", "错误：无法解析声量字段"}}},
		{"members of other types", player(0, 0), R"({"audioLink":7,"key":5,"status":"0","volume":"1"})", false,
		 {{"WARN", "错误：无法解析音频链接字段"}, {"WARN", "错误：无法解析音频链接"}, {"WARN", "错误：无法解析标志字段"},
		  {"WARN", "错误：无法解析声量字段"}}},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		row.prepare();
		testsupport::LogTail tail(home_);
		const std::size_t reports = logged_reports(home_.log()).size();
		if (row.body) {
			receive(row.body);
		} else {
			audio_init();
		}
		if (row.plays) {
			ASSERT_EQ(wait_reports(reports + 1).size(), reports + 1);
		}
		EXPECT_TRUE(testsupport::same_transcript(row.expected, tail.take()));
	}
}

// The receiver logs link and key as they came, whole (the message's size bounds them), well
// past the 256 bytes that cut texts nothing else bounds; the player's lines carry the link as
// urlbuf keeps it (511 bytes). A longer link and key are still logged whole.
TEST_F(AudioTest, LinksAndKeysAreLoggedWhole)
{
	const std::string link = "http://h/" + std::string(490, 'p') + ".mp3"; // 503 bytes
	const std::string key = "k" + std::string(400, 'y');
	tools_.rule("ffplay", "*", 0);
	receive(R"({"audioLink":")" + link + R"(","key":")" + key + R"(","status":0})");
	ASSERT_EQ(wait_reports(1).size(), 1u);
	const std::string log = home_.log();
	for (const std::string& line : {"[DEBUG] 音频链接: " + link + "\n", "[DEBUG] 音频链接: " + key + "\n",
					"[DEBUG] 播放地址: " + link + "\n", "[DEBUG] 播放已成功完成 : " + link + " \n"})
		EXPECT_NE(log.find(line), std::string::npos) << line.substr(0, 40);

	// Past urlbuf, a character across its end.
	const std::string long_link = "http://h/" + std::string(500, 'q') + "\xe9\x9f\xb3" + std::string(4000, 'r');
	const std::string long_key = std::string(3000, 'z') + "\xe9\x9f\xb3";
	receive(R"({"audioLink":")" + long_link + R"(","key":")" + long_key + R"(","status":9})");
	EXPECT_NE(home_.log().find("[DEBUG] 音频链接: " + long_link + "\n"), std::string::npos);
	EXPECT_NE(home_.log().find("[DEBUG] 音频链接: " + long_key + "\n"), std::string::npos);
}

TEST_F(AudioTest, NewCommandWhilePlayingIsOverwrittenByTheOutcome)
{
	tools_.rule("ffplay", "*", 0, "", 500);
	receive(R"({"audioLink":"http://h/first.mp3","key":"k1","status":0,"volume":1})");
	ASSERT_TRUE(testsupport::wait_until([&] { return tools_.calls("ffplay").size() == 1; }, 5s));
	receive(R"({"audioLink":"http://h/second.mp3","key":"k2","status":0,"volume":0.3})");
	auto reports = wait_reports(1);
	ASSERT_EQ(reports.size(), 1u);
	// The report already names the new clip, its outcome replaced the 0: nothing more plays.
	EXPECT_EQ(reports[0], R"({"body":{"type":"audio","audioLink":"http://h/second.mp3","key":"k2","status":1,"volume":0.3},"head":{"message_type":3001}})");
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(tools_.calls("ffplay").size(), 1u);
	EXPECT_EQ(audio_status.load(), 1);
}

TEST_F(AudioTest, HostileLinksPlayUnchangedOrAreRefused)
{
	const std::string links[] = {
		"http://h/it's.mp3",
		"http://h/\"; touch " + canary_ + "; \".mp3",
		"http://h/'; touch " + canary_ + "; '.mp3",
		"$(touch " + canary_ + ")",
		"`touch " + canary_ + "`",
		"a.mp3; touch " + canary_,
		"a.mp3 | touch " + canary_,
		"a.mp3\ntouch " + canary_,
		"$HOME * ?",
	};
	std::size_t n = 0;
	for (const auto& link : links) {
		SCOPED_TRACE(link);
		cJSON* body = cJSON_CreateObject();
		cJSON_AddStringToObject(body, "audioLink", link.c_str());
		cJSON_AddStringToObject(body, "key", "k");
		cJSON_AddNumberToObject(body, "status", 0);
		audioplay_mqtt_receive(body);
		cJSON_Delete(body);
		ASSERT_EQ(wait_reports(++n).size(), n);
		EXPECT_EQ(tools_.calls("ffplay").back().back(), link);
		EXPECT_FALSE(testsupport::file_exists(canary_));
	}

	// Cut at 511 bytes, the rest of an overlong link never reaches the shell.
	std::string overlong = "http://h/" + std::string(600, 'x') + "$(touch " + canary_ + ")";
	receive("{\"audioLink\":\"" + overlong + "\",\"key\":\"k\",\"status\":0}");
	ASSERT_EQ(wait_reports(++n).size(), n);
	EXPECT_EQ(tools_.calls("ffplay").back().back(), overlong.substr(0, 511));

	// A link that ffplay would read as an option is refused: no command, report 2.
	const std::size_t played = tools_.calls("ffplay").size();
	for (const char* option : {"-version", "--", "-i /etc/shadow"}) {
		SCOPED_TRACE(option);
		receive(std::string(R"({"audioLink":")") + option + R"(","key":"k","status":0})");
		auto reports = wait_reports(++n);
		ASSERT_EQ(reports.size(), n);
		EXPECT_NE(reports.back().find(R"("status":2)"), std::string::npos);
	}
	EXPECT_EQ(tools_.calls("ffplay").size(), played);
	EXPECT_EQ(tools_.calls("sudo").size(), played);
	EXPECT_NE(home_.log().find("[WARN] 播放地址以 \"-\" 开头，拒绝播放: -version"), std::string::npos);
	EXPECT_FALSE(testsupport::file_exists(canary_));
}

TEST_F(AudioTest, IdlePlayerUsesNoProcessorTime)
{
	// The player sleeps on audio_status; a spinning one would burn the whole interval.
	auto cpu = [] {
		struct rusage ru;
		getrusage(RUSAGE_SELF, &ru);
		return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
	};
	std::this_thread::sleep_for(50ms);
	long long before = cpu();
	std::this_thread::sleep_for(500ms);
	long long used = cpu() - before;
	EXPECT_LT(used, 50000) << "microseconds of processor time while idle";

	// And it still starts at once when asked.
	tools_.rule("ffplay", "*", 0);
	receive(R"({"audioLink":"http://h/wake.mp3","key":"k","status":0})");
	EXPECT_EQ(wait_reports(1).size(), 1u);
}

} // namespace
