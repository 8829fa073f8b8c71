// The logging front-end: the configuration file it writes, the log it opens, its failures.
#include "core/command.h"
#include "core/delay.h"
#include "core/settings.h"
#include "logger/mylog.h"
#include "test_support.h"
#include "transcript.h"
#include "tiny_fs.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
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

// Each start-up of the log, its result and the whole of what it writes on standard output and
// standard error, and the log's records: the first start, a second one, and the failures (the
// data directory missing, a configuration that is none, a file where the log directory goes).
TEST(MylogTest, StartUpTable)
{
	enum Setup { FIRST, SECOND, NO_HOME, BAD_CONFIGURATION, FILE_FOR_DIRECTORY };
	const struct {
		const char* name;
		Setup setup;
		int rc;
		const char* out;
		const char* err;   // "@" stands for the home directory
		Transcript log;
	} rows[] = {
		{"first start", FIRST, 0, "zlog.conf has been created.\n", "", {{"INFO", "日志初始化成功"}}},
		{"second start", SECOND, 0, "zlog.conf already exists.\n", "", {{"INFO", "日志初始化成功"}}},
		{"data directory missing", NO_HOME, 1, "", "Failed to create zlog.conf: No such file or directory\n", {}},
		{"configuration that is none", BAD_CONFIGURATION, 2, "zlog.conf already exists.\n", "<*>zlog init failed\n", {}},
		{"file where the log directory goes", FILE_FOR_DIRECTORY, 2, "zlog.conf has been created.\n",
		 "Failed to create directory: @/log/\nFailed to create log directory\n", {}},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		TempHome home;
		std::optional<ScopedEnv> missing;
		if (row.setup == NO_HOME) {
			missing.emplace("VEHICLED_HOME", "/nonexistent-vehicled-home/x");
			settings_reload();
		} else if (row.setup == SECOND) {
			home.write("zlog.conf", mylog_config_text());
		} else if (row.setup == BAD_CONFIGURATION) {
			home.write("zlog.conf", "[nonsense\nthis is not a configuration\n");
		} else if (row.setup == FILE_FOR_DIRECTORY) {
			home.write("log", "in the way");
		}
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		int rc = mylog_init();
		std::string out = testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(rc, row.rc);
		EXPECT_EQ(out, row.out);
		std::string want_err = row.err;
		if (std::size_t at = want_err.find('@'); at != std::string::npos)
			want_err.replace(at, 1, home.dir());
		EXPECT_TRUE(text_matches(want_err, err)) << err;
		if (rc == 0) {
			my_log_drain();
			EXPECT_TRUE(same_transcript(row.log, parse_log(home.read("log/log.log"))));
			my_log_close();
		} else {
			EXPECT_FALSE(file_exists(home.path("log/log.log")));
		}
		missing.reset();
		settings_reload();
	}
}

TEST(MylogTest, CallsWhileClosedDoNothing)
{
	TempHome home;
	testing::internal::CaptureStdout();
	ASSERT_EQ(mylog_init(), 0);
	testing::internal::GetCapturedStdout();
	my_log_close();
	const std::string before = home.read("log/log.log");
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	my_zlog_debug("%s", "dropped");
	my_zlog_notice("%s", "dropped");
	my_zlog_fatal("%d", 1);
	my_log_close();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(home.read("log/log.log"), before);
	EXPECT_EQ(before.find("dropped"), std::string::npos);
}

// Each level call reports its own function and line and this module's source file, never the
// caller's; notice is written at NOTICE. A configuration that prints the location fields shows
// them (the shipped one does not).
TEST(MylogTest, EachLevelReportsItsLevelAndLocation)
{
	TempHome home;
	home.write("zlog.conf",
		   "[formats]\n"
		   "where = \"%V|%F|%U|%L|%m%n\"\n"
		   "[rules]\n"
		   "my_log.*    \"" + home.path("log/log.log") + "\"; where\n");
	testing::internal::CaptureStdout();
	ASSERT_EQ(mylog_init(), 0);
	testing::internal::GetCapturedStdout();
	my_zlog_debug("d%d", 1);
	my_zlog_info("i%d", 2);
	my_zlog_notice("n%d", 3);
	my_zlog_warn("w%d", 4);
	my_zlog_error("e%d", 5);
	my_zlog_fatal("f%d", 6);
	my_log_close();

	const struct {
		const char* level;
		const char* function;
		const char* line;
		const char* message;
	} rows[] = {
		{"DEBUG", "my_zlog_debug", "121", "d1"},   {"INFO", "my_zlog_info", "131", "i2"},
		{"NOTICE", "my_zlog_notice", "141", "n3"}, {"WARN", "my_zlog_warn", "151", "w4"},
		{"ERROR", "my_zlog_error", "161", "e5"},   {"FATAL", "my_zlog_fatal", "171", "f6"},
	};
	auto lines = read_lines(home.path("log/log.log"));
	ASSERT_EQ(lines.size(), 7u);   // the start-up line first
	EXPECT_EQ(lines[0].substr(0, 5), "INFO|");
	const std::string source = "modules/logger/mylog.cpp";
	for (size_t i = 0; i < std::size(rows); i++) {
		SCOPED_TRACE(rows[i].function);
		std::vector<std::string> fields;
		std::string rest = lines[i + 1];
		for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
			fields.push_back(rest.substr(0, bar));
		fields.push_back(rest);
		ASSERT_EQ(fields.size(), 5u) << lines[i + 1];
		EXPECT_EQ(fields[0], rows[i].level);
		ASSERT_GE(fields[1].size(), source.size());
		EXPECT_EQ(fields[1].substr(fields[1].size() - source.size()), source);
		EXPECT_EQ(fields[2], rows[i].function);
		EXPECT_EQ(fields[3], rows[i].line);
		EXPECT_EQ(fields[4], rows[i].message);
	}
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

// An empty zlog.conf (what a start on a full card used to leave) counts as never written.
TEST(MylogTest, EmptyConfigurationIsWrittenAnew)
{
	TempHome home;
	home.write("zlog.conf", "");
	testing::internal::CaptureStdout();
	ASSERT_EQ(mylog_init(), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "zlog.conf was empty and has been written anew.\n");
	my_log_close();
	EXPECT_EQ(home.read("zlog.conf"), std::string(mylog_config_text()));
	EXPECT_NE(home.log().find("[INFO] 日志初始化成功"), std::string::npos);
}

// A configuration that zlog accepts but that sends nothing of "my_log" anywhere: the
// controller runs, and standard error says once that it logs nothing.
TEST(MylogTest, ConfigurationWithoutOurRuleSaysNothingWillBeLogged)
{
	struct {
		const char* conf;
		bool warned;
	} cases[] = {
		{"[rules]\nother.*  \"@/log/other.log\"\n", true},
		{"# nothing but a comment\n", true},
		{"[rules]\n*.*  \"@/log/all.log\"\n", false},
		{"[rules]\nmy_log.ERROR  \"@/log/err.log\"\n", false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.conf);
		TempHome home;
		std::string conf = c.conf;
		if (size_t at = conf.find('@'); at != std::string::npos)
			conf.replace(at, 1, home.dir());
		home.write("zlog.conf", conf);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		EXPECT_EQ(mylog_init(), 0);
		testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		my_log_close();
		EXPECT_EQ(err, c.warned ? home.path("zlog.conf") + " has no rule for the category my_log: nothing will be logged\n"
					: "");
	}
}

// On a full card the configuration is not left empty: the start fails with the reason, and
// the next start with room writes it.
TEST(MylogTest, FullCardLeavesNoEmptyConfiguration)
{
	for (bool empty_before : {false, true}) {
		SCOPED_TRACE(empty_before);
		TinyFs fs(64);
		if (!fs.mounted())
			GTEST_SKIP() << "no tmpfs (needs root)";
		ScopedEnv env("VEHICLED_HOME", fs.dir());
		settings_reload();
		if (empty_before)
			write_file(fs.path("zlog.conf"), "");
		fs.fill();
		testing::internal::CaptureStderr();
		EXPECT_EQ(mylog_init(), 1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create zlog.conf: No space left on device\n");
		EXPECT_EQ(file_exists(fs.path("zlog.conf")), empty_before);
		if (empty_before) {
			EXPECT_EQ(read_file(fs.path("zlog.conf")), "");
		}

		fs.unfill();
		testing::internal::CaptureStdout();
		ASSERT_EQ(mylog_init(), 0);
		testing::internal::GetCapturedStdout();
		my_log_close();
		EXPECT_EQ(read_file(fs.path("zlog.conf")), std::string(mylog_config_text()));
		EXPECT_NE(read_file(fs.path("log/log.log")).find("日志初始化成功"), std::string::npos);
	}
	settings_reload();
}

// VEHICLED_LOG_MAX_MB bounds the log directory: a drive's worth of records written far past
// it leaves at most the bound plus the record being written.
TEST(MylogTest, LogDirectoryStaysWithinVehicledLogMaxMb)
{
	TempHome home;
	ScopedEnv bound("VEHICLED_LOG_MAX_MB", "1");
	settings_reload();
	testing::internal::CaptureStdout();
	home.open_log();
	testing::internal::GetCapturedStdout();
	const std::string payload(70, 'x'); // records of about 110 bytes with the time stamp
	const long long limit = 1024 * 1024;
	long long most = 0;
	for (int i = 0; i < 40000; i++) { // about 4.4 MB
		my_zlog_debug("drive %06d %s", i, payload.c_str());
		if (i % 1000 == 999)
			my_log_drain(); // the writer keeps up: no record is dropped from a full buffer
		long long total = 0;
		struct stat st;
		DIR* d = opendir(home.path("log").c_str());
		ASSERT_NE(d, nullptr);
		while (struct dirent* e = readdir(d)) {
			if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
				total += st.st_size;
		}
		closedir(d);
		most = std::max(most, total);
		ASSERT_LE(total, limit + 200) << "after record " << i;
	}
	my_log_close();
	EXPECT_GT(most, limit * 3 / 4); // the bound is used, not a much smaller one
	struct stat st;
	ASSERT_EQ(stat(home.path("log/log.log").c_str(), &st), 0);
	EXPECT_LE(st.st_size, limit / 4 + 200);
	EXPECT_NE(home.log().find("drive 039999"), std::string::npos);
}

// Written directly (no shared-memory buffer), a gathering thread's records wait until it
// pauses: a sleep or a command writes them first, so none waits through the pause or is lost
// with a command that reboots.
TEST(MylogTest, GatheredRecordsGoOutBeforeEachPause)
{
	TempHome home;
	ScopedEnv direct("VEHICLED_LOG_BUFFER_KB", "0");
	settings_reload();
	home.open_log();
	auto logged = [&](const char* text) { return home.log().find(text) != std::string::npos; };
	my_log_gather_begin();
	my_zlog_debug("甲 %d", 1);
	EXPECT_FALSE(logged("[DEBUG] 甲 1\n"));
	delay_ms(0);
	EXPECT_TRUE(logged("[DEBUG] 甲 1\n"));
	my_zlog_info("乙");
	EXPECT_FALSE(logged("[INFO] 乙\n"));
	EXPECT_EQ(command_system("true"), 0);
	EXPECT_TRUE(logged("[INFO] 乙\n"));
	my_zlog_notice("丙");
	my_log_gather_end();
	EXPECT_TRUE(logged("[NOTICE] 丙\n"));
	my_log_close();
}

// The log's buffer is a file of VEHICLED_LOG_BUFFER_DIR named from the log path: two homes
// never share one, a drain writes what was made, and a clean close leaves no file behind.
TEST(MylogTest, EachHomeHasItsOwnBufferFile)
{
	const std::string shm = make_temp_dir("vehicled-log-shm");
	auto ring_files = [&] {
		std::vector<std::string> names;
		DIR* d = opendir(shm.c_str());
		while (struct dirent* e = d ? readdir(d) : nullptr) {
			std::string n = e->d_name;
			if (n.rfind("zlog-", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".ring")
				names.push_back(n);
		}
		if (d)
			closedir(d);
		std::sort(names.begin(), names.end());
		return names;
	};
	std::vector<std::string> seen;
	for (int n = 0; n < 2; n++) {
		TempHome home;
		ScopedEnv dir("VEHICLED_LOG_BUFFER_DIR", shm);
		settings_reload();
		testing::internal::CaptureStdout();
		home.open_log();
		testing::internal::GetCapturedStdout();
		my_zlog_info("home %d", n);
		std::vector<std::string> files = ring_files();
		ASSERT_EQ(files.size(), 1u);
		seen.push_back(files[0]);
		EXPECT_EQ(my_log_drain(), 0);
		EXPECT_NE(read_file(home.path("log/log.log")).find("[INFO] home " + std::to_string(n) + "\n"), std::string::npos);
		my_log_close();
		EXPECT_TRUE(ring_files().empty());
	}
	EXPECT_NE(seen[0], seen[1]);
	remove_tree(shm);
	settings_reload();
}
