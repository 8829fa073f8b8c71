// Our logging library's space limit: a daily log file with its archives stays within the
// limit (early numbered archives of the day, oldest archives deleted first), while the daily
// renaming and the kept days go on as before. Driven by the library's clock seam.
#include "test_support.h"

#include <zlog.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <map>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

namespace {

std::atomic<int64_t> s_now_ns{0};

void fake_clock(struct timespec* now)
{
	int64_t ns = s_now_ns.load();
	now->tv_sec = static_cast<time_t>(ns / 1000000000);
	now->tv_nsec = static_cast<long>(ns % 1000000000);
}

void set_day(int y, int mo, int d, int h = 12)
{
	struct tm tm {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_isdst = -1;
	s_now_ns.store(static_cast<int64_t>(mktime(&tm)) * 1000000000);
}

// Regular files of a directory with their sizes, by name.
std::map<std::string, long long> files_in(const std::string& dir)
{
	std::map<std::string, long long> files;
	DIR* d = opendir(dir.c_str());
	if (!d)
		return files;
	while (struct dirent* e = readdir(d)) {
		struct stat st;
		std::string p = dir + "/" + e->d_name;
		if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			files[e->d_name] = st.st_size;
	}
	closedir(d);
	return files;
}

long long total_of(const std::map<std::string, long long>& files)
{
	long long sum = 0;
	for (const auto& [name, size] : files)
		sum += size;
	return sum;
}

// Records of 100 bytes: a six-digit sequence number, dots and the line end.
void log_record(zlog_category_t* c, int seq)
{
	static const std::string dots(93, '.');
	auto call = [c](const char* fmt, ...) {
		va_list ap;
		va_start(ap, fmt);
		vzlog(c, "f.cpp", 5, "fn", 2, 1, ZLOG_LEVEL_INFO, fmt, ap);
		va_end(ap);
	};
	call("%06d%s", seq, dots.c_str());
}

constexpr long long RECORD = 100;
constexpr long long LIMIT = 4000; // a quarter: 1000 bytes, ten records

class ZlogSpaceTest : public testing::Test {
protected:
	void SetUp() override
	{
		dir_ = make_temp_dir("vehicled-zlog-space");
		log_dir_ = dir_ + "/log";
		mkdir(log_dir_.c_str(), 0755);
		set_day(2026, 12, 21);
		zlog_set_clock_for_test(fake_clock);
		zlog_set_space_limit(LIMIT);
		write_file(dir_ + "/zlog.conf", "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + log_dir_ +
							 "/app.log\", 30D; f\n");
	}
	void TearDown() override
	{
		zlog_fini();
		zlog_set_space_limit(0);
		zlog_set_clock_for_test(nullptr);
		remove_tree(dir_);
	}
	zlog_category_t* open()
	{
		if (zlog_init((dir_ + "/zlog.conf").c_str()) != 0)
			return nullptr;
		return zlog_get_category("my_log");
	}
	// Writes records first..last, checking after each that the directory stays in bounds.
	void write_records(zlog_category_t* c, int first, int last)
	{
		for (int seq = first; seq <= last; seq++) {
			log_record(c, seq);
			auto files = files_in(log_dir_);
			ASSERT_LE(total_of(files), LIMIT + RECORD) << "after record " << seq;
			ASSERT_LE(files["app.log"], LIMIT / 4 + RECORD) << "after record " << seq;
		}
	}
	// The sequence numbers in a file, in order.
	std::vector<int> seqs_of(const std::string& name) const
	{
		std::vector<int> seqs;
		for (const std::string& line : read_lines(log_dir_ + "/" + name))
			seqs.push_back(std::stoi(line.substr(0, 6)));
		return seqs;
	}

	std::string dir_;
	std::string log_dir_;
};

} // namespace

TEST_F(ZlogSpaceTest, DirectoryStaysWithinTheLimitAndKeepsTheNewestRecordsInOrder)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	write_records(c, 1, 500); // 50,000 bytes: twelve times the limit

	// Ten records per file; the archives of the day are numbered in the order written, and the
	// oldest have gone: what is left is the newest records without a gap.
	auto files = files_in(log_dir_);
	std::vector<int> all;
	int archives = 0;
	for (int n = 1; n <= 60; n++) {
		std::string name = "app.log.20261221." + std::to_string(n);
		if (!files.count(name))
			continue;
		archives++;
		auto seqs = seqs_of(name);
		EXPECT_EQ(seqs.size(), 10u) << name;
		all.insert(all.end(), seqs.begin(), seqs.end());
	}
	auto current = seqs_of("app.log");
	all.insert(all.end(), current.begin(), current.end());
	EXPECT_EQ(files.size(), static_cast<size_t>(archives) + 1) << "only the file and its numbered archives";
	EXPECT_GE(archives, 2);
	EXPECT_FALSE(files.count("app.log.20261221.1"));
	EXPECT_TRUE(files.count("app.log.20261221.49"));
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all.back(), 500);
	for (size_t i = 1; i < all.size(); i++)
		ASSERT_EQ(all[i], all[i - 1] + 1) << "gap or disorder at " << i;
	EXPECT_GE(all.size(), static_cast<size_t>(LIMIT / RECORD - 10)); // the limit is used, not wasted
}

TEST_F(ZlogSpaceTest, DailyRenamingAndKeptDaysStillHold)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	write_records(c, 1, 25); // two early archives and five records in the file
	ASSERT_TRUE(file_exists(log_dir_ + "/app.log.20261221.2"));

	// The next day: the rest of the 21st becomes the day's next numbered archive.
	set_day(2026, 12, 22);
	write_records(c, 26, 26);
	EXPECT_EQ(seqs_of("app.log.20261221.3"), (std::vector<int>{21, 22, 23, 24, 25}));
	EXPECT_EQ(seqs_of("app.log"), (std::vector<int>{26}));

	// A day without early archives gets the plain day name; the older day goes first when
	// room is needed.
	set_day(2026, 12, 23);
	write_records(c, 27, 27);
	EXPECT_EQ(seqs_of("app.log.20261222"), (std::vector<int>{26}));
	write_records(c, 28, 57); // 3,000 more bytes: 1,700 must go
	auto files = files_in(log_dir_);
	EXPECT_FALSE(files.count("app.log.20261221.1"));
	EXPECT_FALSE(files.count("app.log.20261221.2"));
	EXPECT_TRUE(files.count("app.log.20261221.3"));
	EXPECT_TRUE(files.count("app.log.20261222"));
	EXPECT_EQ(seqs_of("app.log.20261223.1").front(), 27);

	// On 2027-01-22 the oldest kept day is 2026-12-23, whatever the space.
	set_day(2027, 1, 22);
	write_records(c, 58, 58);
	files = files_in(log_dir_);
	EXPECT_FALSE(files.count("app.log.20261221.3"));
	EXPECT_FALSE(files.count("app.log.20261222"));
	EXPECT_TRUE(files.count("app.log.20261223.1"));
	EXPECT_EQ(seqs_of("app.log"), (std::vector<int>{58}));
}

// A restart finds a directory beyond the limit (a larger limit before, or an older version):
// the oldest archives go at once; files that are not archives of the log stay.
TEST_F(ZlogSpaceTest, StartTrimsOldestArchivesAndLeavesOtherFiles)
{
	const std::string big(1500, 'x');
	for (const char* name : {"app.log.20261219", "app.log.20261220.1", "app.log.20261220.2", "app.log.20261220"})
		write_file(log_dir_ + "/" + name, big);
	write_file(log_dir_ + "/app.log", std::string(500, 'y'));
	write_file(log_dir_ + "/other.log.20261201", big);
	write_file(log_dir_ + "/app.log.notadate", big);
	mkdir((log_dir_ + "/app.log.20261101").c_str(), 0755);

	ASSERT_NE(open(), nullptr);
	auto files = files_in(log_dir_);
	// 4 × 1500 + 500 = 6500 > 4000: the 19th, then the 20th's unnumbered archive go;
	// 2 × 1500 + 500 fits.
	EXPECT_FALSE(files.count("app.log.20261219"));
	EXPECT_FALSE(files.count("app.log.20261220"));
	EXPECT_TRUE(files.count("app.log.20261220.1"));
	EXPECT_TRUE(files.count("app.log.20261220.2"));
	EXPECT_EQ(files["app.log"], 500);
	EXPECT_TRUE(files.count("other.log.20261201"));
	EXPECT_TRUE(files.count("app.log.notadate"));
	EXPECT_TRUE(file_exists(log_dir_ + "/app.log.20261101"));
}
