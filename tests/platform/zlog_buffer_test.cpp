// Buffered writing of our logging library: records of many threads reach the file whole and in
// the order they were made, many to a write; rotation comes out as with direct writes; what a
// killed process left is written at the next start (a half-made record left out); a file that
// takes no writes (a FIFO nobody reads) neither blocks the loggers nor loses records beyond the
// dropped ones, which the writer reports; errors, drains and idle time behave as promised.
#include "test_support.h"
#include "tiny_fs.h"

#include <zlog.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> s_fake_ns{0};

void fake_clock(struct timespec* now)
{
	int64_t ns = s_fake_ns.load();
	now->tv_sec = static_cast<time_t>(ns / 1000000000);
	now->tv_nsec = static_cast<long>(ns % 1000000000);
}

void set_clock(int y, int mo, int d, int h, int mi, int s)
{
	struct tm tm {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	tm.tm_isdst = -1;
	s_fake_ns.store(static_cast<int64_t>(mktime(&tm)) * 1000000000);
}

void log_at(zlog_category_t* c, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_at(zlog_category_t* c, int level, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vzlog(c, "src/file.cpp", 12, "func_name", 9, 42, level, fmt, ap);
	va_end(ap);
}

// Write system calls this process made so far (/proc/self/io).
long long write_calls()
{
	std::string io = read_file("/proc/self/io");
	size_t at = io.find("syscw: ");
	return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Context switches of this process's thread named name, -1 when there is none.
long long thread_switches(const std::string& name)
{
	DIR* d = opendir("/proc/self/task");
	long long switches = -1;
	while (struct dirent* e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::string task = std::string("/proc/self/task/") + e->d_name;
		if (read_file(task + "/comm") != name + "\n")
			continue;
		std::string status = read_file(task + "/status");
		switches = 0;
		for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
			size_t at = status.find(std::string("\n") + key);
			if (at != std::string::npos)
				switches += std::stoll(status.substr(at + strlen(key) + 1));
		}
	}
	if (d)
		closedir(d);
	return switches;
}

// Regular files of a directory with their contents, by name (the buffer's file left out).
std::map<std::string, std::string> files_of(const std::string& dir)
{
	std::map<std::string, std::string> out;
	DIR* d = opendir(dir.c_str());
	while (struct dirent* e = d ? readdir(d) : nullptr) {
		std::string name = e->d_name;
		struct stat st;
		if (name.size() > 5 && name.substr(name.size() - 5) == ".ring")
			continue;
		if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
			out[name] = read_file(dir + "/" + name);
	}
	if (d)
		closedir(d);
	return out;
}

class ZlogBufferTest : public testing::Test {
protected:
	void SetUp() override
	{
		dir_ = make_temp_dir("vehicled-zlog-buffer");
		mkdir(path("log").c_str(), 0755);
		mkdir(path("shm").c_str(), 0700);
		zlog_set_buffer(path("shm").c_str(), 64 * 1024);
	}
	void TearDown() override
	{
		zlog_fini();
		zlog_set_buffer(nullptr, 0);
		zlog_set_clock_for_test(nullptr);
		zlog_set_gather_ms_for_test(-1);
		remove_tree(dir_);
	}
	std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
	// Opens the library on a configuration whose "@" stands for the temporary directory.
	zlog_category_t* open(std::string text)
	{
		for (size_t at; (at = text.find('@')) != std::string::npos;)
			text.replace(at, 1, dir_);
		write_file(path("zlog.conf"), text);
		if (zlog_init(path("zlog.conf").c_str()) != 0)
			return nullptr;
		return zlog_get_category("my_log");
	}
	// The buffer's file of the log path, as the library names it.
	std::string ring_file() const
	{
		DIR* d = opendir(path("shm").c_str());
		std::string found;
		while (struct dirent* e = d ? readdir(d) : nullptr) {
			if (std::string(e->d_name).find(".ring") != std::string::npos)
				found = path("shm/") + e->d_name;
		}
		if (d)
			closedir(d);
		return found;
	}

	std::string dir_;
};

const char PLAIN[] = "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"@/log/app.log\"; f\n";

// Records made under one lock by four threads: the file holds them in exactly the order of
// the lock (the order they were made), each whole, and far fewer writes than records.
TEST_F(ZlogBufferTest, RecordsOfManyThreadsKeepTheOrderTheyWereMadeInFewWrites)
{
	zlog_set_buffer(path("shm").c_str(), 4 * 1024 * 1024); // room for the whole burst: none dropped
	zlog_category_t* cat = open(PLAIN);
	ASSERT_NE(cat, nullptr);
	constexpr int THREADS = 4, RECORDS = 2000;
	std::mutex order;
	int next = 0;
	const long long writes_before = write_calls();
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < RECORDS; i++) {
				std::lock_guard<std::mutex> g(order);
				log_at(cat, ZLOG_LEVEL_DEBUG, "%06d thread %d record %04d %s", next++, t, i,
				       std::string(static_cast<size_t>(i % 50), 'x').c_str());
			}
		});
	}
	for (auto& th : threads)
		th.join();
	ASSERT_EQ(zlog_drain(10000), 0);
	const long long writes = write_calls() - writes_before;
	std::vector<std::string> lines = read_lines(path("log/app.log"));
	ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * RECORDS));
	for (size_t n = 0; n < lines.size(); n++) {
		char expect[32];
		snprintf(expect, sizeof expect, "%06zu thread", n);
		ASSERT_EQ(lines[n].compare(0, strlen(expect), expect), 0) << "line " << n << ": " << lines[n];
		int t = -1, i = -1;
		ASSERT_EQ(sscanf(lines[n].c_str() + 7, "thread %d record %d", &t, &i), 2) << lines[n];
		EXPECT_EQ(lines[n].size(), 28 + static_cast<size_t>(i % 50)) << lines[n];
	}
	// 8000 records of about 50 bytes: 400 KB, at most 64 KiB a write, with room to spare for
	// the writer waking during the burst.
	EXPECT_LT(writes, THREADS * RECORDS / 20) << writes << " writes";
}

// The same records with the same clock give the same files, written directly or through the
// buffer in one burst: a batch never spans a local day, a size renaming or a space-limit
// renaming. Each row is a rotation of zlog.h's size field.
TEST_F(ZlogBufferTest, RotationComesOutAsWithDirectWrites)
{
	struct Case {
		const char* name;
		const char* rule_tail; // after the file name in the rule
		unsigned long long space_limit;
	} cases[] = {
		{"daily", ", 30D", 0},
		{"size", ", 1KB", 0},
		{"daily with space limit", ", 30D", 4000},
	};
	zlog_set_clock_for_test(fake_clock);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		std::map<std::string, std::string> results[2];
		for (int buffered = 0; buffered < 2; buffered++) {
			remove_tree(path("log"));
			mkdir(path("log").c_str(), 0755);
			zlog_set_buffer(buffered ? path("shm").c_str() : nullptr, 64 * 1024);
			zlog_set_space_limit(c.space_limit);
			set_clock(2026, 12, 21, 23, 59, 58);
			zlog_category_t* cat = open(std::string("[formats]\nf = \"%d(%m-%d %H:%M:%S) %m%n\"\n[rules]\n"
								"my_log.* \"@/log/app.log\"") + c.rule_tail + "; f\n");
			ASSERT_NE(cat, nullptr);
			for (int n = 0; n < 120; n++) {
				if (n == 40)
					set_clock(2026, 12, 22, 0, 0, 1);   // midnight passes in the burst
				if (n == 80)
					set_clock(2026, 12, 25, 12, 0, 0);  // days without records
				log_at(cat, ZLOG_LEVEL_INFO, "record %03d %s", n, std::string(60, '.').c_str());
			}
			zlog_fini();
			results[buffered] = files_of(path("log"));
		}
		EXPECT_GT(results[0].size(), 1u);
		EXPECT_EQ(results[1], results[0]);
	}
	zlog_set_space_limit(0);
}

// A process killed with records in the buffer: the next start writes each of them once, in
// order, before its own first record; a record whose copy was not finished is left out.
TEST_F(ZlogBufferTest, NextStartWritesWhatAKilledProcessLeft)
{
	write_file(path("zlog.conf"), std::string(PLAIN).replace(std::string(PLAIN).find('@'), 1, dir_));
	// Long enough that nothing is written before the kill.
	zlog_set_gather_ms_for_test(3600 * 1000);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (zlog_init(path("zlog.conf").c_str()) != 0)
			_exit(3);
		zlog_category_t* cat = zlog_get_category("my_log");
		for (int n = 0; n < 300; n++)
			log_at(cat, ZLOG_LEVEL_INFO, "before the kill %03d", n);
		kill(getpid(), SIGKILL);
		_exit(4);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status)) << status;
	EXPECT_EQ(read_file(path("log/app.log")), "");

	// Record 7 as a kill in the middle of its copy leaves it: reserved, never committed.
	std::string ring = ring_file();
	ASSERT_FALSE(ring.empty());
	int fd = ::open(ring.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	char* map = static_cast<char*>(mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(map, MAP_FAILED);
	size_t off = 4096; // the data area after the header page; records of 24 + 20 bytes, padded to 8
	for (int n = 0; n < 7; n++)
		off += (24 + 20 + 7) / 8 * 8;
	uint32_t state;
	memcpy(&state, map + off, 4);
	ASSERT_EQ(state, 1u); // committed
	state = 0;            // being written
	memcpy(map + off, &state, 4);
	munmap(map, static_cast<size_t>(st.st_size));
	close(fd);

	zlog_set_gather_ms_for_test(-1);
	testing::internal::CaptureStderr();
	ASSERT_EQ(zlog_init(path("zlog.conf").c_str()), 0);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("1 records of \"" + path("log/app.log") + "\" were half made"), std::string::npos) << err;
	zlog_category_t* cat = zlog_get_category("my_log");
	log_at(cat, ZLOG_LEVEL_INFO, "after the start");
	ASSERT_EQ(zlog_drain(10000), 0);
	std::string expect;
	for (int n = 0; n < 300; n++) {
		if (n != 7)
			expect += "before the kill " + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n) + "\n";
	}
	EXPECT_EQ(read_file(path("log/app.log")), expect + "after the start\n");
	// A clean close leaves nothing behind to salvage again.
	zlog_fini();
	EXPECT_EQ(ring_file(), "");
	ASSERT_EQ(zlog_init(path("zlog.conf").c_str()), 0);
	zlog_fini();
	EXPECT_EQ(read_file(path("log/app.log")), expect + "after the start\n");
}

// The log file takes no writes (a FIFO that nobody reads, as a stalled card): logging threads
// go on at once, the newest records are dropped when the buffer is full, a drain gives up at
// its bound, and once the file takes writes again every kept record arrives in order, with
// the writer's line saying how many were dropped.
TEST_F(ZlogBufferTest, StalledFileNeitherBlocksTheLoggersNorLosesKeptRecords)
{
	ASSERT_EQ(mkfifo(path("log/app.log").c_str(), 0600), 0);
	int reader = ::open(path("log/app.log").c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	// The pipe is full before the first record: the writer's first write is stuck.
	int filler = ::open(path("log/app.log").c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(filler, 0);
	const std::string fill_line = std::string(63, 'F') + "\n";
	while (write(filler, fill_line.data(), fill_line.size()) > 0) {
	}
	close(filler);
	zlog_category_t* cat = open("[formats]\nf = \"[%V] %m%n\"\n[rules]\nmy_log.* \"@/log/app.log\"; f\n");
	ASSERT_NE(cat, nullptr);
	// 50 000 records of 70 bytes: far more than the buffer (64 KiB) holds.
	constexpr int RECORDS = 50000;
	auto logging = std::async(std::launch::async, [&] {
		for (int n = 0; n < RECORDS; n++)
			log_at(cat, ZLOG_LEVEL_DEBUG, "stalled record %06d ........................................", n);
	});
	ASSERT_EQ(logging.wait_for(60s), std::future_status::ready) << "a logging thread waited for the file";
	auto started = std::chrono::steady_clock::now();
	EXPECT_EQ(zlog_drain(200), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
	std::this_thread::sleep_for(1100ms); // the stall lasts a second more

	// The file takes writes again.
	std::string got;
	std::atomic<bool> done{false};
	std::thread drainer([&] {
		fcntl(reader, F_SETFL, 0);
		char buf[65536];
		for (;;) {
			ssize_t n = read(reader, buf, sizeof buf);
			if (n <= 0)
				break;
			got.append(buf, static_cast<size_t>(n));
		}
		done = true;
	});
	ASSERT_EQ(zlog_drain(30000), 0);
	// The note came without waiting for another record; the next one follows it.
	log_at(cat, ZLOG_LEVEL_INFO, "after the stall");
	ASSERT_EQ(zlog_drain(30000), 0);
	zlog_fini(); // closes the FIFO's writing end: the reader sees its end
	drainer.join();

	std::vector<std::string> lines;
	for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
		if (got[at] != 'F')
			lines.push_back(got.substr(at, nl - at));
	}
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(lines.back(), "[INFO] after the stall");
	// Kept records are the oldest, whole and in order, then the note, then the next record.
	int expect = 0;
	size_t n = 0;
	for (; n < lines.size() && lines[n].rfind("[DEBUG] stalled record ", 0) == 0; n++) {
		ASSERT_EQ(lines[n].size(), 7 + 16 + 6 + 41u) << lines[n];
		ASSERT_EQ(std::stoi(lines[n].substr(23, 6)), expect++) << lines[n];
	}
	ASSERT_LT(n + 1, lines.size());
	EXPECT_GT(expect, 100);
	EXPECT_LT(expect, RECORDS);
	char note[128];
	int dropped = RECORDS - expect;
	snprintf(note, sizeof note, "[WARN] log: %d records dropped while the log file did not take writes for ", dropped);
	EXPECT_EQ(lines[n].rfind(note, 0), 0u) << lines[n];
	const double stalled = std::stod(lines[n].substr(strlen(note)));
	EXPECT_GE(stalled, 1.0) << lines[n];
	EXPECT_EQ(lines[n].substr(lines[n].size() - 2), " s");
	EXPECT_EQ(n + 2, lines.size());
	close(reader);
}

// A record longer than a quarter of the buffer is cut there (at a character boundary, its line
// end kept), as buffer max cuts; shorter ones pass whole.
TEST_F(ZlogBufferTest, RecordsAreCutToAQuarterOfTheBuffer)
{
	zlog_category_t* cat = open(PLAIN);
	ASSERT_NE(cat, nullptr);
	std::string long_text;
	while (long_text.size() < 40000)
		long_text += "日志"; // three bytes a character: the cut falls inside one
	log_at(cat, ZLOG_LEVEL_INFO, "%s", long_text.c_str());
	log_at(cat, ZLOG_LEVEL_INFO, "%s", std::string(1000, 'y').c_str());
	ASSERT_EQ(zlog_drain(10000), 0);
	std::vector<std::string> lines = read_lines(path("log/app.log"));
	ASSERT_EQ(lines.size(), 2u);
	const size_t quarter = 64 * 1024 / 4 - 24; // less its record header
	EXPECT_LE(lines[0].size() + 1, quarter);
	EXPECT_GT(lines[0].size() + 1, quarter - 4);
	EXPECT_EQ(lines[0].size() % 3, 0u) << "cut inside a character";
	EXPECT_EQ(lines[1], std::string(1000, 'y'));
}

// An error goes out at once, with what came before it; an info record alone waits for the
// gathering (made endless here) or a drain. Idle, the writer does not wake at all.
TEST_F(ZlogBufferTest, ErrorsGoOutAtOnceAndAnIdleWriterSleeps)
{
	zlog_set_gather_ms_for_test(3600 * 1000);
	zlog_category_t* cat = open(PLAIN);
	ASSERT_NE(cat, nullptr);
	// A record that comes while the writer is awake goes out in that round: let it fall asleep.
	log_at(cat, ZLOG_LEVEL_ERROR, "start");
	ASSERT_TRUE(wait_until([&] { return read_file(path("log/app.log")) == "start\n"; }, 10s));
	std::this_thread::sleep_for(100ms);
	log_at(cat, ZLOG_LEVEL_INFO, "first");
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(read_file(path("log/app.log")), "start\n");
	log_at(cat, ZLOG_LEVEL_ERROR, "failure");
	EXPECT_TRUE(wait_until([&] { return read_file(path("log/app.log")) == "start\nfirst\nfailure\n"; }, 10s))
		<< read_file(path("log/app.log"));
	std::this_thread::sleep_for(100ms);
	log_at(cat, ZLOG_LEVEL_WARN, "drained");
	ASSERT_EQ(zlog_drain(10000), 0);
	EXPECT_EQ(read_file(path("log/app.log")), "start\nfirst\nfailure\ndrained\n");

	zlog_set_gather_ms_for_test(-1);
	log_at(cat, ZLOG_LEVEL_INFO, "settle"); // the writer gathers once more, then sleeps
	ASSERT_EQ(zlog_drain(10000), 0);
	std::this_thread::sleep_for(300ms);
	const long long before = thread_switches("zlog-writer");
	ASSERT_GE(before, 0) << "no writer thread";
	std::this_thread::sleep_for(500ms);
	EXPECT_EQ(thread_switches("zlog-writer"), before) << "the idle writer woke";
}

// A gathering thread (the status thread, the MQTT thread in a message) wakes the writer once for
// its burst, at its flush; until then nothing wakes it. After a quiet second the writer then
// writes at once, and the thread's order stays.
TEST_F(ZlogBufferTest, AGatheringThreadWakesTheWriterAtItsFlush)
{
	zlog_category_t* cat = open(PLAIN);
	ASSERT_NE(cat, nullptr);
	std::this_thread::sleep_for(1200ms); // a quiet spell
	const long long before = thread_switches("zlog-writer");
	zlog_gather_begin();
	for (int n = 0; n < 5; n++)
		log_at(cat, ZLOG_LEVEL_DEBUG, "burst %d", n);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(read_file(path("log/app.log")), "");
	EXPECT_EQ(thread_switches("zlog-writer"), before) << "woken before the burst ended";
	zlog_gather_flush();
	EXPECT_TRUE(wait_until([&] { return read_file(path("log/app.log")) == "burst 0\nburst 1\nburst 2\nburst 3\nburst 4\n"; }, 5s))
		<< read_file(path("log/app.log"));
	log_at(cat, ZLOG_LEVEL_ERROR, "an error goes at once");
	EXPECT_TRUE(wait_until([&] { return read_file(path("log/app.log")).find("an error") != std::string::npos; }, 5s));
	zlog_gather_end();
}

// The buffer's file is the process's own: a link planted in its place (the directory is
// shared) is not followed; the records are then written directly.
TEST_F(ZlogBufferTest, ABufferFileThatIsNotOursIsNotTaken)
{
	zlog_category_t* cat = open(PLAIN);
	ASSERT_NE(cat, nullptr);
	const std::string ring = ring_file();
	ASSERT_FALSE(ring.empty());
	zlog_fini();
	EXPECT_EQ(ring_file(), "");

	ASSERT_EQ(symlink(path("elsewhere").c_str(), ring.c_str()), 0);
	testing::internal::CaptureStderr();
	cat = open(PLAIN);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_NE(cat, nullptr);
	EXPECT_NE(err.find("no record buffer for"), std::string::npos) << err;
	log_at(cat, ZLOG_LEVEL_DEBUG, "direct");
	EXPECT_EQ(read_file(path("log/app.log")), "direct\n"); // written at once, no drain
	EXPECT_FALSE(file_exists(path("elsewhere")));
}

// A buffer directory without room for the buffer (a full /dev/shm): the start says so and
// writes the records directly, never a crash at a later record's copy.
TEST_F(ZlogBufferTest, NoRoomForTheBufferMeansDirectWrites)
{
	TinyFs shm(64);
	if (!shm.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	zlog_set_buffer(shm.dir().c_str(), 1024 * 1024);
	testing::internal::CaptureStderr();
	zlog_category_t* cat = open(PLAIN);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_NE(cat, nullptr);
	EXPECT_NE(err.find("no record buffer for \"" + path("log/app.log") + "\""), std::string::npos) << err;
	EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
	for (int n = 0; n < 100; n++)
		log_at(cat, ZLOG_LEVEL_DEBUG, "record %d", n);
	EXPECT_EQ(read_lines(path("log/app.log")).size(), 100u); // written at once, no drain
	zlog_fini();
}

} // namespace
