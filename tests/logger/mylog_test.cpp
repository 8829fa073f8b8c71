// The logging front-end: the configuration file it writes, the log it opens, its failures.
#include "core/settings.h"
#include "logger/mylog.h"
#include "test_support.h"

#include <cctype>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

namespace {

// The configuration as the board ships it, byte for byte (with the default data directory).
const char SHIPPED_CONFIG[] =
	"[global]\n"
	"strict init = true\n"
	"buffer min = 1024\n"
	"buffer max = 2MB\n"
	"default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
	"file perms = 600              # 设置文件权限\n"
	"\n"
	"[formats]\n"
	"millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
	"\n"
	"[rules]\n"
	"# 日志文件路径，30天轮询，自动创建目录\n"
	"my_log.*    \"/home/orangepi/car/master/log/log.log\", 30D; millisecond\n";

// True when line begins like pattern, where each 'd' of the pattern stands for a digit.
bool stamped_like(const std::string& line, const std::string& pattern)
{
	if (line.size() < pattern.size())
		return false;
	for (size_t i = 0; i < pattern.size(); i++) {
		bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

TEST(MylogTest, ShippedConfigurationIs380Bytes)
{
	ScopedEnv home("VEHICLED_HOME", "/home/orangepi/car/master");
	settings_reload();
	EXPECT_EQ(sizeof SHIPPED_CONFIG - 1, 380u);
	EXPECT_EQ(std::string(mylog_config_text()), std::string(SHIPPED_CONFIG));
}

TEST(MylogTest, FirstStartWritesConfigurationAndLogs)
{
	TempHome home;
	testing::internal::CaptureStdout();
	ASSERT_EQ(mylog_init(), 0);
	std::string out = testing::internal::GetCapturedStdout();
	my_zlog_warn("警告 %d", 7);
	my_log_close();

	EXPECT_EQ(out, "zlog.conf has been created.\n");
	std::string expected = SHIPPED_CONFIG;
	expected.replace(expected.find("/home/orangepi/car/master"), 25, home.dir());
	EXPECT_EQ(home.read("zlog.conf"), expected);
	struct stat st;
	ASSERT_EQ(stat(home.path("log").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);

	auto lines = read_lines(home.path("log/log.log"));
	ASSERT_EQ(lines.size(), 2u);
	// "2026-12-21 09:00:00.123 [INFO] 日志初始化成功"
	EXPECT_TRUE(stamped_like(lines[0], "dddd-dd-dd dd:dd:dd.ddd [INFO] ")) << lines[0];
	EXPECT_NE(lines[0].find("[INFO] 日志初始化成功"), std::string::npos);
	EXPECT_NE(lines[1].find("[WARN] 警告 7"), std::string::npos);
}

TEST(MylogTest, SecondStartKeepsAnEditedConfiguration)
{
	TempHome home;
	std::string edited = std::string(SHIPPED_CONFIG);
	edited.replace(edited.find("/home/orangepi/car/master/log/log.log"), 37, home.path("log/other.log"));
	home.write("zlog.conf", edited);
	testing::internal::CaptureStdout();
	ASSERT_EQ(mylog_init(), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf already exists.\n");
	my_log_close();
	EXPECT_EQ(home.read("zlog.conf"), edited);
	EXPECT_NE(home.read("log/other.log").find("日志初始化成功"), std::string::npos);
	EXPECT_FALSE(file_exists(home.path("log/log.log")));
}

TEST(MylogTest, Failures)
{
	{
		// The data directory itself is missing: the configuration cannot be written.
		ScopedEnv env("VEHICLED_HOME", "/nonexistent-vehicled-home/x");
		settings_reload();
		testing::internal::CaptureStderr();
		EXPECT_EQ(mylog_init(), 1);
		EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to create zlog.conf: ", 0), 0u);
	}
	{
		// A configuration that exists but is not one.
		TempHome home;
		home.write("zlog.conf", "[nonsense\nthis is not a configuration\n");
		testing::internal::CaptureStderr();
		EXPECT_EQ(mylog_init(), 2);
		EXPECT_NE(testing::internal::GetCapturedStderr().find("zlog init failed\n"), std::string::npos);
	}
	{
		// A plain file where the log directory must go.
		TempHome home;
		home.write("log", "in the way");
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		EXPECT_EQ(mylog_init(), 2);
		testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("Failed to create directory: " + home.path("log/")), std::string::npos) << err;
		EXPECT_NE(err.find("Failed to create log directory\n"), std::string::npos);
	}
	settings_reload();
}

TEST(MylogTest, CallsWhileClosedDoNothing)
{
	my_log_close();
	my_zlog_debug("%s", "dropped");
	my_zlog_fatal("%d", 1);
	my_log_close();
	SUCCEED();
}

TEST(MylogTest, DirectoriesOnTheWayAreCreated)
{
	TempHome home;
	std::string deep = home.path("a/b/c/file.log");
	EXPECT_EQ(create_log_dir_if_not_exist(deep.c_str()), 0);
	EXPECT_TRUE(file_exists(home.path("a/b/c")));
	EXPECT_FALSE(file_exists(deep));
	// A path longer than any fixed buffer still works.
	std::string longpath = home.dir();
	for (int i = 0; i < 30; i++)
		longpath += "/directory_" + std::to_string(i);
	EXPECT_EQ(create_log_dir_if_not_exist((longpath + "/f").c_str()), 0);
	EXPECT_TRUE(file_exists(longpath));
}
