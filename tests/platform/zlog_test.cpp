// Our logging library: its configuration format, conversion specifiers, record cutting, the
// one-write records under concurrency, the file permissions and the daily rotation with the
// clean-up of old archives (driven by the library's clock seam).
#include "logger/mylog.h"
#include "test_support.h"

#include <zlog.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

using namespace testsupport;

namespace {

// Nanoseconds since the epoch that fake_clock hands to the library. Tests move it through
// set_clock or by adding to it, so time stands still between records unless a test changes it.
std::atomic<int64_t> s_fake_ns{0};

void fake_clock(struct timespec* now)
{
	// A single load, so that seconds and nanoseconds come from the same instant: 1500000000 gives
	// 1 s and 500000000 ns.
	int64_t ns = s_fake_ns.load();
	now->tv_sec = static_cast<time_t>(ns / 1000000000);
	now->tv_nsec = static_cast<long>(ns % 1000000000);
}

// Seconds since the epoch of a local date and time.
time_t local_time(int y, int mo, int d, int h, int mi, int s)
{
	struct tm tm {};
	// struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	// -1 lets mktime work out whether summer time holds on that date; the 0 left by the
	// initialiser would claim that it never does and could shift the result by an hour.
	tm.tm_isdst = -1;
	return mktime(&tm);
}

void set_clock(int y, int mo, int d, int h, int mi, int s, int ms)
{
	// The seconds are widened before the multiplication, so the product is formed in 64 bits
	// whatever the width of time_t.
	s_fake_ns.store(static_cast<int64_t>(local_time(y, mo, d, h, mi, s)) * 1000000000 + int64_t(ms) * 1000000);
}

// The attribute lets the compiler check the arguments from the fourth on against fmt. It sits on a
// separate declaration because GCC does not take it there on a definition.
void log_at(zlog_category_t* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_at(zlog_category_t* c, int level, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// Source position is fixed so that tests can expect it in the output; 12 and 9 are the lengths
	// of the two strings without their terminators, 42 is the line.
	vzlog(c, "src/file.cpp", 12, "func_name", 9, 42, level, fmt, ap);
	va_end(ap);
}

// Tests log in this order, from least to most severe, and the expected lists of the selector test
// depend on it.
const int LEVELS[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO, ZLOG_LEVEL_NOTICE,
		      ZLOG_LEVEL_WARN, ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

// Gives each test its own directory and a clock standing at 2026-12-21 09:00:00.123. A test calls
// open() to write a configuration and start the library, and must call zlog_fini before it opens
// another, since a second zlog_init fails while the library is open.
class ZlogTest : public testing::Test {
protected:
	void SetUp() override
	{
		dir_ = make_temp_dir("vehicled-zlog");
		// Set before the clock is installed, so the library does not see the initial zero.
		set_clock(2026, 12, 21, 9, 0, 0, 123);
		zlog_set_clock_for_test(fake_clock);
	}
	void TearDown() override
	{
		// Closes the library when a failed ASSERT left a test early; after a test that closed it
		// itself, this is a second call.
		zlog_fini();
		zlog_set_clock_for_test(nullptr);
		remove_tree(dir_);
	}
	std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
	// Writes the configuration; "@" in it stands for the temporary directory.
	std::string conf(std::string text) const
	{
		// The search starts from the beginning after each replacement, so it ends only if dir_
		// itself holds no "@".
		for (size_t at; (at = text.find('@')) != std::string::npos;)
			text.replace(at, 1, dir_);
		write_file(path("zlog.conf"), text);
		return path("zlog.conf");
	}
	// Null when zlog_init fails. A category that no rule matches still gets a handle, as the
	// "other.*" selector case expects; its records just go nowhere.
	zlog_category_t* open(const std::string& text, const char* category = "my_log")
	{
		std::string p = conf(text);
		if (zlog_init(p.c_str()) != 0)
			return nullptr;
		return zlog_get_category(category);
	}

	std::string dir_;
};

} // namespace

// The front-end's own configuration, written and opened by mylog_init.
TEST_F(ZlogTest, FrontEndConfigurationWritesMillisecondLines)
{
	// A fixed mask makes the mode check at the end independent of the caller's; 022 takes nothing
	// from 0600.
	mode_t old_mask = umask(022);
	TempHome home;
	testing::internal::CaptureStdout();
	home.open_log();
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(home.read("zlog.conf"), mylog_config_text());
	my_zlog_warn("警告 %d", 7);
	// 123 ms + 877 ms is exactly one second, so the stamp must go from 09:00:00.123 to
	// 09:00:01.000, with both the seconds and the padded milliseconds right.
	s_fake_ns += 877000000; // into the next second: the cached time stamp moves on
	my_zlog_debug("调试 %s", "🚗");
	my_log_close();
	umask(old_mask);

	auto lines = read_lines(home.path("log/log.log"));
	// The first line is written by opening the log, not by a call in this test.
	std::vector<std::string> expected = {
		"2026-12-21 09:00:00.123 [INFO] 日志初始化成功",
		"2026-12-21 09:00:00.123 [WARN] 警告 7",
		"2026-12-21 09:00:01.000 [DEBUG] 调试 🚗",
	};
	EXPECT_EQ(lines, expected);
	struct stat st;
	ASSERT_EQ(stat(home.path("log/log.log").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u); // "file perms = 600"
}

// Each format gets its own configuration and one record, and the whole file is compared, so a
// missing or extra newline shows. Width pads and precision cuts: for INFO, "%-6V" fills on the
// right, "%6V" on the left, and "%.2V" leaves "IN".
TEST_F(ZlogTest, ConversionSpecifiers)
{
	// Record: category "cat", file "src/file.cpp", line 42, function "func_name", INFO,
	// message "hello 7", at 2026-12-21 09:00:00.123 local time.
	struct {
		const char* format; // as written between the quotes of the configuration
		const char* line;
	} cases[] = {
		{"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n", "2026-12-21 09:00:00.123 [INFO] hello 7\n"},
		{"%d%n", "2026-12-21 09:00:00\n"},
		{"%d(%H:%M).%ms|%ms%n", "09:00.123|123\n"},
		{"%d(%%ms %ms)%n", "%ms 123\n"},
		{"[%-6V][%6V][%.2V]%n", "[INFO  ][  INFO][IN]\n"},
		{"%c:%F:%L:%U %v%n", "cat:src/file.cpp:42:func_name info\n"},
		{"100%% %-10m|%n", "100% hello 7   |\n"},
		{"#%m# %n", "#hello 7# \n"},      // "#" inside the quotes is no comment
		{"\\\"%m\\\"%n", "\"hello 7\"\n"}, // \" is a quote
		{"%m", "hello 7"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.format);
		std::string text = std::string("[formats]\nf = \"") + c.format + "\"    # trailing comment\n"
				   "[rules]\ncat.*    \"@/out.log\"; f\n";
		zlog_category_t* cat = open(text, "cat");
		ASSERT_NE(cat, nullptr);
		log_at(cat, ZLOG_LEVEL_INFO, "hello %d", 7);
		zlog_fini();
		EXPECT_EQ(read_file(path("out.log")), c.line);
		// Records are appended, so the file must go before the next case compares its whole
		// content.
		unlink(path("out.log").c_str());
	}
}

// A thread keeps the text before the message for its last second, level and call site: every
// record still shows its own milliseconds, level, category and second, and a configuration
// opened anew within the same second renders in its own format.
TEST_F(ZlogTest, RecordsOfOneSecondShowTheirOwnLevelCategoryAndMilliseconds)
{
	const std::string text = "[formats]\nf = \"%d(%H:%M:%S.%ms) [%V] %c %ms|%m%n\"\n"
				 "[rules]\n*.*    \"@/out.log\"; f\n";
	zlog_category_t* a = open(text, "a");
	ASSERT_NE(a, nullptr);
	zlog_category_t* b = zlog_get_category("b");
	log_at(a, ZLOG_LEVEL_INFO, "one");
	log_at(a, ZLOG_LEVEL_INFO, "two");
	s_fake_ns += 333000000;
	log_at(a, ZLOG_LEVEL_WARN, "three");
	log_at(b, ZLOG_LEVEL_WARN, "four");
	log_at(a, ZLOG_LEVEL_WARN, "five");
	s_fake_ns += 700000000; // the next second
	log_at(a, ZLOG_LEVEL_WARN, "six");
	zlog_fini();
	ASSERT_EQ(zlog_init(conf("[formats]\nf = \"%V %d(%S) %m%n\"\n[rules]\n*.*    \"@/out.log\"; f\n").c_str()), 0);
	log_at(zlog_get_category("a"), ZLOG_LEVEL_WARN, "seven");
	zlog_fini();
	std::vector<std::string> expected = {
		"09:00:00.123 [INFO] a 123|one",   "09:00:00.123 [INFO] a 123|two",  "09:00:00.456 [WARN] a 456|three",
		"09:00:00.456 [WARN] b 456|four",  "09:00:00.456 [WARN] a 456|five", "09:00:01.156 [WARN] a 156|six",
		"WARN 01 seven",
	};
	EXPECT_EQ(read_lines(path("out.log")), expected);
}

// A plain level takes itself and everything above it, "=" only that level, "!" all but that level.
// With six levels, "my_log.!error" therefore writes five records. Level names match in either
// case.
TEST_F(ZlogTest, SelectorsDecideWhichRecordsAreWritten)
{
	struct {
		const char* selector;
		const char* written;
	} cases[] = {
		{"my_log.*", "DEBUG INFO NOTICE WARN ERROR FATAL"},
		{"*.*", "DEBUG INFO NOTICE WARN ERROR FATAL"},
		{"my_log.info", "INFO NOTICE WARN ERROR FATAL"},
		{"my_log.WARN", "WARN ERROR FATAL"},
		{"my_log.=notice", "NOTICE"},
		{"*.=Fatal", "FATAL"},
		{"my_log.!debug", "INFO NOTICE WARN ERROR FATAL"},
		{"my_log.!error", "DEBUG INFO NOTICE WARN FATAL"},
		{"other.*", ""},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.selector);
		// No format name: the default format applies.
		zlog_category_t* cat = open(std::string("[global]\ndefault format = \"%V %m%n\"\n[rules]\n") +
					    c.selector + " \"@/sel.log\"\n");
		ASSERT_NE(cat, nullptr);
		for (int level : LEVELS)
			log_at(cat, level, "x");
		zlog_fini();
		std::string written;
		// Each line is a level name and " x"; dropping the last two characters turns "WARN x" into
		// "WARN". A selector that matches nothing must leave the result empty.
		for (const std::string& line : read_lines(path("sel.log")))
			written += (written.empty() ? "" : " ") + line.substr(0, line.size() - 2);
		EXPECT_EQ(written, c.written);
		unlink(path("sel.log").c_str());
	}
}

TEST_F(ZlogTest, MalformedConfigurationsFailWithTheirLine)
{
	// A regular file used as a directory makes the open fail whatever the user's rights, which the
	// last case needs.
	write_file(path("in_the_way"), "a file, not a directory");
	struct {
		const char* what;
		const char* text;
		int line;
	} cases[] = {
		{"unknown section", "[global]\nstrict init = true\n[levels]\n", 3},
		{"line before any section", "strict init = true\n", 1},
		{"unknown key", "[global]\nrotate = yes\n", 2},
		{"bad strict init", "[global]\nstrict init = maybe\n", 2},
		{"bad buffer size", "[global]\nbuffer max = 2XB\n", 2},
		{"buffer min above max", "[global]\nbuffer min = 4KB\nbuffer max = 1KB\n", 3},
		{"bad perms digit", "[global]\nfile perms = 680\n", 2},
		{"perms not a number", "[global]\nfile perms = rw-------\n", 2},
		{"missing quote in format", "[formats]\nf = \"%m%n\n", 2},
		{"unquoted format", "[formats]\nf = %m%n\n", 2},
		{"unknown specifier", "[formats]\nf = \"%Q%n\"\n", 2},
		{"unterminated %d(", "[formats]\nf = \"%d(%H:%M\"\n", 2},
		{"missing quote in rule", "[rules]\nmy_log.* \"@/x.log, 30D\n", 2},
		{"unquoted output", "[rules]\nmy_log.* @/x.log\n", 2},
		{"bad level", "[rules]\nmy_log.verbose \"@/x.log\"\n", 2},
		{"bad exact level", "[rules]\nmy_log.=* \"@/x.log\"\n", 2},
		{"no level", "[rules]\nmy_log \"@/x.log\"\n", 2},
		{"bad size field", "[rules]\nmy_log.* \"@/x.log\", 30 days\n", 2},
		{"unknown format name", "[formats]\nf = \"%m%n\"\n[rules]\n\nmy_log.* \"@/x.log\"; g\n", 5},
		{"output cannot be opened", "[global]\nstrict init = true\n[rules]\nmy_log.* \"@/in_the_way/x.log\"\n", 4},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		std::string p = conf(c.text);
		testing::internal::CaptureStderr();
		EXPECT_EQ(zlog_init(p.c_str()), -1);
		std::string err = testing::internal::GetCapturedStderr();
		// rfind with position 0 can match only at the start, so this tests the prefix.
		EXPECT_EQ(err.rfind("zlog: " + p + ":" + std::to_string(c.line) + ": ", 0), 0u) << err;
		EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
		// A failed zlog_init must leave the library closed; the loop relies on it, as it goes on
		// to the next case without zlog_fini.
		EXPECT_EQ(zlog_get_category("my_log"), nullptr);
	}

	// A file that cannot be read, and a directory where the file should be.
	for (const std::string& p : {path("missing.conf"), dir_}) {
		// On Linux a directory can be opened for reading and fails only when read, so the two
		// paths reach different errors. No line number is expected, since no line was parsed.
		testing::internal::CaptureStderr();
		EXPECT_EQ(zlog_init(p.c_str()), -1);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err.rfind("zlog: cannot read " + p + ": ", 0), 0u) << err;
	}
}

TEST_F(ZlogTest, LongRecordsAreCutAtBufferMax)
{
	zlog_category_t* cat = open("[global]\nbuffer min = 64\nbuffer max = 1KB\n"
				    "[formats]\nf = \"%d [%V] %m%n\"\n[rules]\nmy_log.* \"@/cut.log\"; f\n");
	ASSERT_NE(cat, nullptr);
	const std::string prefix = "2026-12-21 09:00:00 [INFO] ";
	std::string grown(500, 'g');       // past buffer min: the buffer grows
	std::string longer(5000, 'x');     // past buffer max: cut
	std::string chinese;
	for (int i = 0; i < 400; i++)
		chinese += "日";            // three bytes each: cut on a character boundary
	log_at(cat, ZLOG_LEVEL_INFO, "%s", grown.c_str());
	log_at(cat, ZLOG_LEVEL_INFO, "%s", longer.c_str());
	log_at(cat, ZLOG_LEVEL_INFO, "%s", chinese.c_str());
	// Shows that a cut record still ends in its newline: otherwise this text would be joined to
	// the line before.
	log_at(cat, ZLOG_LEVEL_INFO, "after");
	zlog_fini();

	auto lines = read_lines(path("cut.log"));
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0], prefix + grown);
	EXPECT_EQ(lines[1], prefix + std::string(1024 - 1 - prefix.size(), 'x')); // 1024 with the newline
	// The prefix takes 27 bytes and the newline one, leaving 996 for the message: 332 characters
	// of three bytes. The division in the next check rounds down to whole characters should the
	// prefix change.
	size_t room = 1024 - 1 - prefix.size();
	EXPECT_EQ(lines[2], prefix + chinese.substr(0, room / 3 * 3));
	EXPECT_EQ(lines[3], prefix + "after");
}

TEST_F(ZlogTest, FileCreatedWithConfiguredPerms)
{
	// With no mask, the mode found on the file is the one the library asked for; a mask of 077
	// would turn 0640 into 0600.
	mode_t old_mask = umask(0);
	struct {
		const char* global;
		mode_t mode;
	} cases[] = {
		{"", 0600},
		{"file perms = 600\n", 0600},
		{"file perms = 640   # group may read\n", 0640},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.global);
		// No record is logged: opening the configuration alone must create the file.
		ASSERT_NE(open(std::string("[global]\n") + c.global + "[rules]\nmy_log.* \"@/p.log\"\n"), nullptr);
		zlog_fini();
		struct stat st;
		ASSERT_EQ(stat(path("p.log").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, c.mode);
		// The mode is given only when a file is created, so a leftover would keep that of the
		// previous case.
		unlink(path("p.log").c_str());
	}
	umask(old_mask);
}

TEST_F(ZlogTest, ConcurrentWritersProduceOnlyWholeLines)
{
	// Back to the real clock for this test, so the scan below checks only the shape of the time
	// stamp, not its value.
	zlog_set_clock_for_test(nullptr);
	zlog_category_t* cat = open("[formats]\nf = \"%d(%H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.* \"@/mt.log\"; f\n");
	ASSERT_NE(cat, nullptr);
	// Constants with constant initialisers, which is why the lambda can use records without
	// capturing it.
	const int threads = 8, records = 1000;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([cat, t]() {
			for (int n = 0; n < records; n++) {
				// Mostly short lines, every tenth longer than a pipe's atomic write.
				size_t len = n % 10 == 0 ? 5000 + n % 100 : 10 + n % 50;
				// One letter per thread, 'a' to 'h', so a fragment of another thread's record
				// inside a line is noticed. No buffer size is configured, so the default must hold
				// records of over 5000 bytes.
				std::string payload(len, char('a' + t));
				log_at(cat, ZLOG_LEVEL_WARN, "T%d N%d %s", t, n, payload.c_str());
			}
		});
	}
	for (auto& w : workers)
		w.join();
	zlog_fini();

	std::vector<int> next(threads, 0);
	int count = 0;
	for (const std::string& line : read_lines(path("mt.log"))) {
		int t = -1, n = -1, used = 0;
		// The starred fields are read but not counted, and neither is %n, so a good line gives 2.
		// %n puts the offset of the payload into used.
		ASSERT_EQ(sscanf(line.c_str(), "%*2d:%*2d:%*2d.%*3d [WARN] T%d N%d %n", &t, &n, &used), 2) << line.substr(0, 80);
		ASSERT_TRUE(t >= 0 && t < threads);
		// next[t] is the number due from thread t, so a lost, repeated or swapped record fails
		// here. The range check above must come first, as t is an index.
		ASSERT_EQ(n, next[t]) << "records of one thread out of order";
		size_t len = n % 10 == 0 ? 5000 + n % 100 : 10 + n % 50;
		ASSERT_EQ(line.substr(used), std::string(len, char('a' + t)));
		next[t]++;
		count++;
	}
	// Catches records missing at the end of a thread's run, which the line-by-line checks cannot
	// see.
	EXPECT_EQ(count, threads * records);
}

// "30D": daily files, renamed at the first record of a new local day, kept 30 days.
TEST_F(ZlogTest, DailyRotationAndThirtyDayCleanUp)
{
	mkdir(path("log").c_str(), 0755);
	// Three archives around the 30-day limit, then names that must survive: no date, a date with a
	// character after it, and another log's archive.
	for (const char* old : {"app.log.20261120", "app.log.20261121", "app.log.20261122", "app.log.notadate",
				"app.log.20261120x", "other.log.20261101"})
		write_file(path(std::string("log/") + old), "old\n");
	mkdir(path("log/app.log.20261101").c_str(), 0755); // not a file of ours

	// Set before opening, because the clean-up at start-up counts back from this day; 100 ms
	// remain until midnight.
	set_clock(2026, 12, 21, 23, 59, 59, 900);
	zlog_category_t* cat = open("[formats]\nf = \"%d(%Y-%m-%d %H:%M:%S.%ms) %m%n\"\n"
				    "[rules]\nmy_log.*  \"@/log/app.log\", 30D; f\n");
	ASSERT_NE(cat, nullptr);
	// At start-up on 2026-12-21 the archives before 2026-11-21 go.
	EXPECT_FALSE(file_exists(path("log/app.log.20261120")));
	EXPECT_TRUE(file_exists(path("log/app.log.20261121")));

	log_at(cat, ZLOG_LEVEL_INFO, "late");
	set_clock(2026, 12, 22, 0, 0, 0, 50);
	log_at(cat, ZLOG_LEVEL_INFO, "early");
	// Read while the log is still open, so a record must have reached the file by the time log_at
	// returns.
	EXPECT_EQ(read_file(path("log/app.log.20261221")), "2026-12-21 23:59:59.900 late\n");
	EXPECT_EQ(read_file(path("log/app.log")), "2026-12-22 00:00:00.050 early\n");
	// On 2026-12-22 the oldest kept archive is that of 2026-11-22.
	EXPECT_FALSE(file_exists(path("log/app.log.20261121")));
	EXPECT_TRUE(file_exists(path("log/app.log.20261122")));
	for (const char* other : {"app.log.notadate", "app.log.20261120x", "other.log.20261101", "app.log.20261101"})
		EXPECT_TRUE(file_exists(path(std::string("log/") + other))) << other;

	// Days without records leave no archive; the file is named for the day it holds.
	set_clock(2027, 1, 5, 12, 0, 0, 0);
	// This one record both archives the file of 22 December and moves the clean-up limit forward
	// by two weeks.
	log_at(cat, ZLOG_LEVEL_INFO, "jump");
	EXPECT_EQ(read_file(path("log/app.log.20261222")), "2026-12-22 00:00:00.050 early\n");
	EXPECT_EQ(read_file(path("log/app.log")), "2027-01-05 12:00:00.000 jump\n");

	// A taken name gets a number.
	write_file(path("log/app.log.20270105"), "taken\n");
	set_clock(2027, 1, 6, 0, 0, 1, 0);
	log_at(cat, ZLOG_LEVEL_INFO, "next");
	EXPECT_EQ(read_file(path("log/app.log.20270105")), "taken\n");
	EXPECT_EQ(read_file(path("log/app.log.20270105.1")), "2027-01-05 12:00:00.000 jump\n");
	EXPECT_FALSE(file_exists(path("log/app.log.20261122")));
	// Thirty days before 2027-01-06 is 2026-12-07, so the archive of 22 November is gone and that
	// of 21 December stays.
	EXPECT_TRUE(file_exists(path("log/app.log.20261221")));
}

// A board switched off over midnight: the file it finds holds an earlier day.
TEST_F(ZlogTest, FileOfAnEarlierDayIsRenamedAtTheFirstRecord)
{
	struct {
		int mtime_day;
		const char* archive; // where the old record ends up, "" when it stays
	} cases[] = {
		{20, "app.log.20261220"},
		{21, ""},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.mtime_day);
		write_file(path("app.log"), "old\n");
		struct utimbuf times;
		// The old content carries no date, so the modification time is all that tells its day. It
		// is set after write_file, which would otherwise reset it, and before the library opens
		// the file.
		times.actime = times.modtime = local_time(2026, 12, c.mtime_day, 6, 0, 0);
		ASSERT_EQ(utime(path("app.log").c_str(), &times), 0);
		set_clock(2026, 12, 21, 8, 0, 0, 0);
		zlog_category_t* cat = open("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"@/app.log\", 30D; f\n");
		ASSERT_NE(cat, nullptr);
		log_at(cat, ZLOG_LEVEL_INFO, "new");
		zlog_fini();
		// Tests the first character: an empty name means the file is of today and the new record
		// is appended to it.
		if (*c.archive) {
			EXPECT_EQ(read_file(path(c.archive)), "old\n");
			EXPECT_EQ(read_file(path("app.log")), "new\n");
			unlink(path(c.archive).c_str());
		} else {
			EXPECT_EQ(read_file(path("app.log")), "old\nnew\n");
		}
		unlink(path("app.log").c_str());
	}
}

TEST_F(ZlogTest, SizeFieldRotatesBySize)
{
	zlog_category_t* cat = open("[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"@/s.log\", 1KB; f\n");
	ASSERT_NE(cat, nullptr);
	// Two digits, 97 dots and the newline make 100 bytes. An eleventh record would bring the file
	// to 1100, past 1024, so the 30 records fall into groups of ten.
	for (int n = 0; n < 30; n++)
		log_at(cat, ZLOG_LEVEL_INFO, "%02d%s", n, std::string(97, '.').c_str()); // 100 bytes a record
	zlog_fini();
	// Ten records fit in 1024 bytes; the eleventh starts a new file.
	std::string rotated = read_file(path("s.log.1"));
	std::string current = read_file(path("s.log"));
	EXPECT_EQ(rotated.size(), 1000u);
	// After two rotations the ".1" file holds records 10 to 19: the latest full file takes that
	// name, not the first one.
	EXPECT_EQ(rotated.substr(0, 2), "10");
	EXPECT_EQ(current.size(), 1000u);
	EXPECT_EQ(current.substr(0, 2), "20");
}

TEST_F(ZlogTest, CategoriesAcrossInitAndFini)
{
	EXPECT_EQ(zlog_get_category("my_log"), nullptr); // closed
	std::string text = "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"@/c.log\"; f\n";
	zlog_category_t* cat = open(text);
	ASSERT_NE(cat, nullptr);
	testing::internal::CaptureStderr();
	// The refused second call must leave the running configuration alone, which the record "one"
	// then proves.
	EXPECT_EQ(zlog_init(path("zlog.conf").c_str()), -1); // already open
	EXPECT_NE(testing::internal::GetCapturedStderr().find("zlog: already initialised"), std::string::npos);
	log_at(cat, ZLOG_LEVEL_INFO, "one");
	zlog_fini();
	log_at(cat, ZLOG_LEVEL_INFO, "dropped"); // the handle stays valid; nothing is written
	ASSERT_EQ(zlog_init(path("zlog.conf").c_str()), 0);
	// The same pointer comes back, so a caller may keep its category across a close and a new
	// start.
	EXPECT_EQ(zlog_get_category("my_log"), cat);
	log_at(cat, ZLOG_LEVEL_INFO, "two");
	zlog_fini();
	// Opening again appends: "one" from before the close is still there.
	EXPECT_EQ(read_file(path("c.log")), "one\ntwo\n");
}
