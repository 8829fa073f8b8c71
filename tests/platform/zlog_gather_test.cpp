// Gathered writes of our logging library: records wait in the thread's buffer until the flush,
// keep their order and stay whole; errors go out at once with what came before them; a large
// batch goes out early; batches pass through the space limit like single records; closing the
// library writes the caller's batch and drops a batch of a closed configuration.
#include "test_support.h"

#include <zlog.h>

#include <atomic>
#include <cstdarg>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;

namespace {

void log_at(zlog_category_t* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_at(zlog_category_t* c, int level, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vzlog(c, "f.cpp", 5, "fn", 2, 1, level, fmt, ap);
	va_end(ap);
}

long long size_of(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ZlogGatherTest : public testing::Test {
protected:
	void SetUp() override { dir_ = make_temp_dir("vehicled-zlog-gather"); }
	void TearDown() override
	{
		while (depth_-- > 0)
			zlog_gather_end();
		zlog_fini();
		zlog_set_space_limit(0);
		remove_tree(dir_);
	}
	zlog_category_t* open(const std::string& rule_tail = "")
	{
		write_file(dir_ + "/zlog.conf", "[formats]\nf = \"[%V] %m%n\"\n[rules]\nmy_log.* \"" + dir_ +
							 "/app.log\"" + rule_tail + "; f\n");
		if (zlog_init((dir_ + "/zlog.conf").c_str()) != 0)
			return nullptr;
		return zlog_get_category("my_log");
	}
	void begin()
	{
		zlog_gather_begin();
		depth_++;
	}
	void end()
	{
		zlog_gather_end();
		depth_--;
	}
	std::vector<std::string> lines() const { return read_lines(dir_ + "/app.log"); }

	std::string dir_;
	int depth_ = 0;
};

} // namespace

TEST_F(ZlogGatherTest, RecordsWaitForTheFlushInTheirOrder)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	begin();
	for (int i = 0; i < 10; i++)
		log_at(c, ZLOG_LEVEL_DEBUG, "line %d", i);
	EXPECT_EQ(size_of(dir_ + "/app.log"), 0);
	zlog_gather_flush();
	std::vector<std::string> expected;
	for (int i = 0; i < 10; i++)
		expected.push_back("[DEBUG] line " + std::to_string(i));
	EXPECT_EQ(lines(), expected);

	// Nested: only the outermost end writes.
	begin();
	log_at(c, ZLOG_LEVEL_INFO, "inner");
	end();
	log_at(c, ZLOG_LEVEL_WARN, "outer");
	EXPECT_EQ(lines().size(), 10u);
	end();
	expected.push_back("[INFO] inner");
	expected.push_back("[WARN] outer");
	EXPECT_EQ(lines(), expected);

	// Not gathering: each record at once, and a flush without records changes nothing.
	log_at(c, ZLOG_LEVEL_DEBUG, "alone");
	zlog_gather_flush();
	expected.push_back("[DEBUG] alone");
	EXPECT_EQ(lines(), expected);
}

// Error and fatal records must not wait: each goes out with what was gathered before it.
TEST_F(ZlogGatherTest, ErrorsGoOutAtOnceWithWhatCameBefore)
{
	struct Case {
		int level;
		const char* name;
		bool at_once;
	} cases[] = {
		{ZLOG_LEVEL_DEBUG, "DEBUG", false}, {ZLOG_LEVEL_INFO, "INFO", false},
		{ZLOG_LEVEL_NOTICE, "NOTICE", false}, {ZLOG_LEVEL_WARN, "WARN", false},
		{ZLOG_LEVEL_ERROR, "ERROR", true}, {ZLOG_LEVEL_FATAL, "FATAL", true},
	};
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	std::vector<std::string> written;
	for (const Case& k : cases) {
		SCOPED_TRACE(k.name);
		begin();
		log_at(c, ZLOG_LEVEL_DEBUG, "before %s", k.name);
		log_at(c, k.level, "record");
		std::vector<std::string> both = {std::string("[DEBUG] before ") + k.name, std::string("[") + k.name + "] record"};
		std::vector<std::string> now = written;
		if (k.at_once)
			now.insert(now.end(), both.begin(), both.end());
		EXPECT_EQ(lines(), now);
		log_at(c, ZLOG_LEVEL_DEBUG, "after");
		end();
		written.insert(written.end(), both.begin(), both.end());
		written.push_back("[DEBUG] after");
		EXPECT_EQ(lines(), written);
	}
}

// A batch that would pass 64 KiB is written first; every record stays whole.
TEST_F(ZlogGatherTest, LargeBatchGoesOutEarlyInWholeRecords)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	const std::string payload(1000, 'x');
	begin();
	for (int i = 0; i < 200; i++)
		log_at(c, ZLOG_LEVEL_INFO, "%03d %s", i, payload.c_str());
	long long early = size_of(dir_ + "/app.log");
	EXPECT_GE(early, 128 * 1024);
	EXPECT_LE(early, 192 * 1024);
	end();
	auto all = lines();
	ASSERT_EQ(all.size(), 200u);
	for (int i = 0; i < 200; i++) {
		char head[16];
		std::snprintf(head, sizeof head, "[INFO] %03d ", i);
		EXPECT_EQ(all[static_cast<size_t>(i)], head + payload);
	}
}

// Batches take the same road as single records: with a space limit the file goes into
// numbered archives early and the oldest are deleted, so the directory stays in bounds.
TEST_F(ZlogGatherTest, BatchesStayWithinTheSpaceLimit)
{
	constexpr long long LIMIT = 8000;
	zlog_set_space_limit(LIMIT);
	zlog_category_t* c = open(", 30D");
	ASSERT_NE(c, nullptr);
	const std::string dots(90, '.');
	begin();
	for (int batch = 0; batch < 40; batch++) {
		for (int i = 0; i < 5; i++)
			log_at(c, ZLOG_LEVEL_DEBUG, "%03d %s", batch * 5 + i, dots.c_str());
		zlog_gather_flush();
		long long total = 0;
		int archives = 0;
		DIR* d = opendir(dir_.c_str());
		while (struct dirent* e = readdir(d)) {
			std::string name = e->d_name;
			if (name.rfind("app.log", 0) != 0)
				continue;
			total += size_of(dir_ + "/" + name);
			archives += name != "app.log";
		}
		closedir(d);
		ASSERT_LE(total, LIMIT + 5 * 104) << "after batch " << batch;
		if (batch == 39) {
			EXPECT_GT(archives, 0);
		}
	}
	end();
	// The newest records are in the file, whole and in order.
	auto last = lines();
	ASSERT_FALSE(last.empty());
	EXPECT_EQ(last.back(), "[DEBUG] 199 " + dots);
}

// Closing writes the caller's batch; a batch gathered under a configuration that has since
// been closed is dropped, never written through its gone outputs.
TEST_F(ZlogGatherTest, CloseWritesTheCallersBatchAndDropsAStaleOne)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	begin();
	log_at(c, ZLOG_LEVEL_INFO, "kept");
	std::atomic<int> step{0};
	std::thread other([&] {
		zlog_gather_begin();
		log_at(c, ZLOG_LEVEL_INFO, "stale");
		step = 1;
		while (step.load() != 2)
			std::this_thread::yield();
		zlog_gather_end();
		log_at(c, ZLOG_LEVEL_INFO, "fresh");
	});
	while (step.load() != 1)
		std::this_thread::yield();
	zlog_fini();
	EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] kept"});
	std::remove((dir_ + "/app.log").c_str());
	ASSERT_NE(open(), nullptr);
	step = 2;
	other.join();
	end();
	EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] fresh"});
}

// Threads gathering at once: each batch is one write, so lines never mix and each thread's
// records keep their order.
TEST_F(ZlogGatherTest, ConcurrentGatherersWriteWholeLinesInOrder)
{
	zlog_category_t* c = open();
	ASSERT_NE(c, nullptr);
	const int threads = 6, records = 700;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([c, t]() {
			zlog_gather_begin();
			for (int n = 0; n < records; n++) {
				std::string payload(static_cast<size_t>(10 + n % 40), char('a' + t));
				log_at(c, ZLOG_LEVEL_DEBUG, "T%d N%d %s", t, n, payload.c_str());
				if (n % 7 == 6)
					zlog_gather_flush();
			}
			zlog_gather_end();
		});
	}
	for (auto& w : workers)
		w.join();
	std::vector<int> next(threads, 0);
	for (const std::string& line : lines()) {
		int t = -1, n = -1, used = 0;
		ASSERT_EQ(sscanf(line.c_str(), "[DEBUG] T%d N%d %n", &t, &n, &used), 2) << line;
		ASSERT_TRUE(t >= 0 && t < threads);
		ASSERT_EQ(n, next[t]);
		ASSERT_EQ(line.substr(static_cast<size_t>(used)), std::string(static_cast<size_t>(10 + n % 40), char('a' + t)));
		next[t]++;
	}
	EXPECT_EQ(next, std::vector<int>(threads, records));
}
