// The camera page: the start gate, the browser command through su and its restart after every
// exit, the reload with one child per window (reaped, no zombies) and hostile identifiers
// that must reach the browser unchanged through both shells.
#include "core/settings.h"
#include "app/threads.h"
#include "identity/device_id.h"
#include "media/camera.h"
#include "test_support.h"
#include "transcript.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::FakeTools;
using testsupport::ScopedEnv;
using testsupport::SleepRecorder;
using testsupport::TempHome;

namespace {

using Argv = std::vector<std::string>;
const char BASE[] = "http://127.0.0.1:8080/camera?dev=";

// Children of this process that have ended and wait to be reaped.
int zombie_children()
{
	int count = 0;
	DIR* proc = opendir("/proc");
	if (!proc)
		return -1;
	const pid_t self = getpid();
	while (struct dirent* e = readdir(proc)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
		std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::size_t paren = stat.rfind(')');
		if (paren == std::string::npos)
			continue;
		char state = 0;
		int ppid = 0;
		if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self && state == 'Z')
			count++;
	}
	closedir(proc);
	return count;
}

class CameraTest : public ::testing::Test {
protected:
	CameraTest() : url_env_("VEHICLED_CAMERA_URL", BASE), cwd_(testsupport::make_temp_dir("vehicled-cwd"))
	{
		settings_reload();
		home_.open_log();
		set_id("AB010100000001");
		// Relative canaries land here: the shells run in the process's directory.
		old_cwd_ = getcwd(nullptr, 0);
		EXPECT_EQ(chdir(cwd_.c_str()), 0);
		g_webrtc_index.store(0);
	}
	~CameraTest() override
	{
		if (old_cwd_) {
			EXPECT_EQ(chdir(old_cwd_), 0);
			std::free(old_cwd_);
		}
		testsupport::remove_tree(cwd_);
		g_webrtc_index.store(0);
	}

	void set_id(const std::string& id)
	{
		std::memset(g_pure_topic, 0, sizeof g_pure_topic);
		std::memcpy(g_pure_topic, id.data(), std::min(id.size(), sizeof g_pure_topic - 1));
	}

	TempHome home_;
	FakeTools tools_;
	SleepRecorder sleeps_;
	ScopedEnv url_env_;
	std::string cwd_;
	char* old_cwd_ = nullptr;
};

TEST_F(CameraTest, BrowserStartsOnlyOnceTheGateOpensAndAgainAfterEveryExit)
{
	tools_.rule("su", "*", 0, "@shell");
	open_browser_cycle();
	open_browser_cycle();
	EXPECT_TRUE(tools_.calls("su").empty());

	// The fake browser exits at once, like a closed window: each cycle opens it again after
	// its 200 ms pause.
	g_webrtc_index.store(1);
	for (int i = 0; i < 3; i++)
		open_browser_cycle();
	auto su = tools_.calls("su");
	ASSERT_EQ(su.size(), 3u);
	const std::string url = std::string(BASE) + "AB010100000001";
	EXPECT_EQ(su[0], (Argv{"su", "-", "orangepi", "-c", "chromium-browser --use-fake-ui-for-media-stream '" + url + "'"}));
	auto browser = tools_.calls("chromium-browser");
	ASSERT_EQ(browser.size(), 3u);
	EXPECT_EQ(browser[2], (Argv{"chromium-browser", "--use-fake-ui-for-media-stream", url}));
	int pauses = 0;
	for (int64_t ns : sleeps_.requests())
		pauses += ns == 200000000LL;
	EXPECT_EQ(pauses, 5);
	EXPECT_NE(home_.log().find("[INFO] Mode 1: 执行代码A"), std::string::npos);
	EXPECT_NE(std::string(gwebcam).find("su - 'orangepi' -c "), std::string::npos);
}

// The camera's log and standard output, record by record: a browser cycle before and after the
// gate opens (the thread's line, the launcher's mode line, the command and its closing line) and
// a reload with two windows and with none.
TEST_F(CameraTest, Transcript)
{
	using testsupport::Transcript;
	const std::string url = std::string(BASE) + "AB010100000001";
	// A desktop user this machine has: a missing one is said in a line of its own.
	ScopedEnv user("VEHICLED_DESKTOP_USER", "root");
	settings_reload();
	camera_set_clock(nullptr); // a fresh notice state: nothing said of an earlier user
	const std::string command = "su - 'root' -c <*>chromium-browser --use-fake-ui-for-media-stream <*>" + url + "<*>";
	const std::string reload = "Executing in child process: xdotool windowactivate --sync ";
	const struct {
		const char* name;
		int gate;                 // -1: a reload
		const char* windows;      // the window search's answer
		Transcript expected;
		std::string out;          // standard output
	} rows[] = {
		{"gate closed", 0, nullptr, {}, ""},
		{"gate open", 1, nullptr,
		 {{"INFO", "open cam"}, {"INFO", "Mode 1: 执行代码A"}, {"DEBUG", command}, {"DEBUG", "open cam"}}, ""},
		{"reload, two windows", -1, "111\n222\n", {{"DEBUG", "刷新成功"}},
		 reload + "111 key Ctrl+r\n" + reload + "222 key Ctrl+r\n"},
		{"reload, no window", -1, "", {{"DEBUG", "刷新成功"}}, ""},
	};
	tools_.rule("su", "*", 0, "@shell");
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		tools_.clear_rules("xdotool");
		if (row.windows)
			tools_.rule("xdotool", "search", *row.windows ? 0 : 1, row.windows);
		testsupport::LogTail tail(home_);
		testing::internal::CaptureStdout();
		if (row.gate >= 0) {
			g_webrtc_index.store(row.gate);
			open_browser_cycle();
		} else {
			refresh_cam();
		}
		EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
		EXPECT_TRUE(testsupport::same_transcript(row.expected, tail.take()));
	}
	EXPECT_TRUE(testsupport::wait_until([] { return zombie_children() == 0; }, std::chrono::seconds(5)));
}

TEST_F(CameraTest, LongPageAddressIsCutAt55Characters)
{
	const std::string base = "https://camera.example.com/live/page/view.html?dev="; // 51 characters
	ScopedEnv env("VEHICLED_CAMERA_URL", base);
	settings_reload();
	tools_.rule("su", "*", 0, "@shell");
	opencamsh();
	auto browser = tools_.calls("chromium-browser");
	ASSERT_EQ(browser.size(), 1u);
	EXPECT_EQ(browser[0].back(), (base + "AB010100000001").substr(0, 55));
}

TEST_F(CameraTest, HostileIdentifiersReachTheBrowserUnchangedThroughBothShells)
{
	// At most 14 characters each, as the topic buffers hold; "c" is the canary.
	const std::string ids[] = {
		"a';touch c;'", "$(touch c)", "`touch c`", "a;touch c", "a|touch c", "a&touch c",
		"a\ntouch c", "a\"$(touch c)\"", "-x --no-sandbox", "a' 'b", "$HOME*?[x]", "\\';touch c",
	};
	tools_.rule("su", "*", 0, "@shell");
	for (const auto& id : ids) {
		std::string cut = id.substr(0, 14);
		SCOPED_TRACE(cut);
		tools_.clear_calls("chromium-browser");
		set_id(cut);
		opencamsh_china();
		auto browser = tools_.calls("chromium-browser");
		ASSERT_EQ(browser.size(), 1u);
		EXPECT_EQ(browser[0], (Argv{"chromium-browser", "--use-fake-ui-for-media-stream", std::string(BASE) + cut}));
		EXPECT_FALSE(testsupport::file_exists(cwd_ + "/c"));
	}
}

TEST_F(CameraTest, ReloadStartsOneChildPerWindowWithoutWaitingAndLeavesNoZombie)
{
	unsetenv("XAUTHORITY");
	tools_.rule("xdotool", "search", 0, "111\n222\n");
	tools_.rule("xdotool", "windowactivate", 0, "", 1500); // each reload takes a while
	testing::internal::CaptureStdout();
	auto start = std::chrono::steady_clock::now();
	refresh_cam();
	auto spent = std::chrono::steady_clock::now() - start;
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_LT(spent, std::chrono::milliseconds(1000)); // the caller does not wait for them
	EXPECT_NE(out.find("Executing in child process: xdotool windowactivate --sync 111 key Ctrl+r\n"), std::string::npos);
	EXPECT_NE(out.find("Executing in child process: xdotool windowactivate --sync 222 key Ctrl+r\n"), std::string::npos);
	EXPECT_STREQ(std::getenv("XAUTHORITY"), "/home/orangepi/.Xauthority");
	EXPECT_NE(home_.log().find("[DEBUG] 刷新成功"), std::string::npos);

	ASSERT_TRUE(testsupport::wait_until([&] { return tools_.calls("xdotool").size() == 3; }, std::chrono::seconds(5)));
	auto calls = tools_.calls("xdotool");
	EXPECT_EQ(calls[0], (Argv{"xdotool", "search", "--class", "chromium-browser"}));
	std::vector<Argv> reloads(calls.begin() + 1, calls.end());
	std::sort(reloads.begin(), reloads.end());
	EXPECT_EQ(reloads[0], (Argv{"xdotool", "windowactivate", "--sync", "111", "key", "Ctrl+r"}));
	EXPECT_EQ(reloads[1], (Argv{"xdotool", "windowactivate", "--sync", "222", "key", "Ctrl+r"}));
	// Both children end 1.5 s after they started; none may stay a zombie.
	std::this_thread::sleep_for(std::chrono::milliseconds(1600));
	EXPECT_TRUE(testsupport::wait_until([] { return zombie_children() == 0; }, std::chrono::seconds(5)));
}

TEST_F(CameraTest, ReloadWithoutWindowsOrWithHostileWindowIds)
{
	testing::internal::CaptureStdout();
	tools_.rule("xdotool", "search", 1, "");
	refresh_cam();
	EXPECT_EQ(tools_.calls("xdotool").size(), 1u);
	EXPECT_NE(home_.log().find("刷新成功"), std::string::npos);

	tools_.clear_rules("xdotool");
	tools_.clear_calls("xdotool");
	tools_.rule("xdotool", "search", 0, "1;touch c\n$(touch c)\n");
	refresh_cam();
	testing::internal::GetCapturedStdout();
	ASSERT_TRUE(testsupport::wait_until([&] { return tools_.calls("xdotool").size() == 3; }, std::chrono::seconds(5)));
	auto calls = tools_.calls("xdotool");
	std::vector<std::string> ids{calls[1][3], calls[2][3]};
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, (std::vector<std::string>{"$(touch c)", "1;touch c"}));
	EXPECT_TRUE(testsupport::wait_until([] { return zombie_children() == 0; }, std::chrono::seconds(5)));
	EXPECT_FALSE(testsupport::file_exists(cwd_ + "/c"));
}

} // namespace

// VEHICLED_BROWSER names the browser program (Debian 12 ships it as "chromium"): the launch
// and the reload's window search use it, the rest of both command lines stays as it was.
TEST_F(CameraTest, BrowserProgramNameIsASetting)
{
	const std::string url = std::string(BASE) + "AB010100000001";
	struct {
		const char* setting; // null: unset
		const char* program; // the word the inner shell runs
		std::string su_inner;
		const char* search_class;
	} cases[] = {
		{nullptr, "chromium-browser", "chromium-browser --use-fake-ui-for-media-stream '" + url + "'", "chromium-browser"},
		{"", "chromium-browser", "chromium-browser --use-fake-ui-for-media-stream '" + url + "'", "chromium-browser"},
		{"chromium", "chromium", "chromium --use-fake-ui-for-media-stream '" + url + "'", "chromium"},
		// Not a plain name: one quoted word, never more than a program name.
		{"chromium;touch c", "chromium;touch c", "'chromium;touch c' --use-fake-ui-for-media-stream '" + url + "'",
		 "chromium;touch c"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.setting ? c.setting : "(unset)");
		std::optional<ScopedEnv> env;
		if (c.setting)
			env.emplace("VEHICLED_BROWSER", c.setting);
		else
			unsetenv("VEHICLED_BROWSER");
		settings_reload();
		FakeTools tools({"su", "xdotool", c.program});
		tools.rule("su", "*", 0, "@shell");
		g_webrtc_index.store(1);
		opencamsh();
		auto su = tools.calls("su");
		ASSERT_EQ(su.size(), 1u);
		EXPECT_EQ(su[0], (Argv{"su", "-", "orangepi", "-c", c.su_inner}));
		auto browser = tools.calls(c.program);
		ASSERT_EQ(browser.size(), 1u);
		EXPECT_EQ(browser[0], (Argv{c.program, "--use-fake-ui-for-media-stream", url}));

		testing::internal::CaptureStdout();
		refresh_cam();
		testing::internal::GetCapturedStdout();
		auto search = tools.calls("xdotool");
		ASSERT_FALSE(search.empty());
		EXPECT_EQ(search[0], (Argv{"xdotool", "search", "--class", c.search_class}));
		EXPECT_FALSE(testsupport::file_exists(cwd_ + "/c"));
	}
	settings_reload();
}

namespace {

int64_t s_fake_now_ns = 0;
int64_t fake_now() { return s_fake_now_ns; }

int count_of(const std::string& text, const std::string& what)
{
	int n = 0;
	for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

} // namespace

// Without its desktop user, su refuses every start of the browser on standard error (the
// journal, under systemd), five times a second: the refusal gets through once, then once a
// minute, while su is still run at every start. With the user there, nothing is kept back.
TEST_F(CameraTest, MissingDesktopUserIsSaidOnceThenAtMostOnceAMinute)
{
	struct {
		const char* user;
		std::vector<double> starts_s; // times of the browser starts
		int shown;                    // refusals that reach standard error
	} cases[] = {
		{"vehicled-no-such-user", {0, 0.2, 1, 30, 59.9, 60.0, 60.2, 119.9, 120.0}, 3},
		{"root", {0, 0.2, 1, 30, 59.9}, 5},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.user);
		ScopedEnv user("VEHICLED_DESKTOP_USER", c.user);
		settings_reload();
		camera_set_clock(fake_now);
		FakeTools tools({"su"});
		tools.rule_stderr("su", "*", 1, "su: user refused");
		testing::internal::CaptureStderr();
		for (double t : c.starts_s) {
			s_fake_now_ns = static_cast<int64_t>(t * 1e9) + 1000000000000LL;
			opencamsh_china();
		}
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(tools.calls("su").size(), c.starts_s.size());
		EXPECT_EQ(count_of(err, "su: user refused"), c.shown) << err;
	}
	// The log says why, once a minute, and keeps the launcher's own lines at every start.
	std::string log = home_.log();
	EXPECT_EQ(count_of(log, "the desktop user vehicled-no-such-user does not exist"), 3);
	EXPECT_EQ(count_of(log, "[DEBUG] open cam"), 14);

	// A user that comes and goes: once back missing, the next refusal is shown at once.
	ScopedEnv missing("VEHICLED_DESKTOP_USER", "vehicled-no-such-user");
	settings_reload();
	FakeTools tools({"su"});
	tools.rule_stderr("su", "*", 1, "su: user refused");
	testing::internal::CaptureStderr();
	s_fake_now_ns = 2000000000000LL;
	opencamsh_china(); // shown
	opencamsh_china(); // kept back
	{
		ScopedEnv present("VEHICLED_DESKTOP_USER", "root");
		settings_reload();
		opencamsh_china(); // shown
	}
	settings_reload();
	opencamsh_china(); // shown: missing again
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(count_of(err, "su: user refused"), 3) << err;
	EXPECT_NE(home_.log().find("camera: the desktop user root exists now"), std::string::npos);
	camera_set_clock(nullptr);
	settings_reload();
}
