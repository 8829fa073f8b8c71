// The record buffer's file as the next start finds it: a table of crafted files (positions off
// the 8-byte grid, a header claiming more than the file holds, fields out of range, a bad
// record in the middle, a time no clock gives) is set aside under a name of its own with one
// line, never read past its end and never salvaged; a file that is not ours to take (mode,
// links, type, owner) is refused with one line and left alone; a sound file, also a sparse one
// left by an earlier version, is salvaged, with the buffer as without it.
#include "test_support.h"
#include "tiny_fs.h"

#include <zlog.h>
#include <zlog_ring.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

constexpr uint64_t MAGIC = 0x31474e52474f4c5aULL; // "ZLOGRNG1"
constexpr size_t HEADER_PAGE = 4096;
constexpr int64_t A_SECOND = 1767225600;           // 2026-01-01 00:00:00 UTC

void log_at(zlog_category_t* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_at(zlog_category_t* c, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vzlog(c, "src/file.cpp", 12, "func_name", 9, 42, ZLOG_LEVEL_INFO, fmt, ap);
	va_end(ap);
}

// A ring file as a process of ours leaves it, built by hand: records appended at head.
struct CraftedRing {
	zlog::ring_header h{};
	std::vector<char> area;

	explicit CraftedRing(uint64_t capacity = 4096) : area(capacity, '\0')
	{
		h.magic = MAGIC;
		h.version = 1;
		h.data_offset = HEADER_PAGE;
		h.capacity = capacity;
	}
	// Appends a record; returns its position.
	uint64_t add(const std::string& text, uint32_t state = zlog::REC_COMMITTED, int64_t sec = A_SECOND)
	{
		const uint64_t at = h.head;
		zlog::rec_header r{state, static_cast<uint32_t>(text.size()), sec, 0, ZLOG_LEVEL_INFO};
		memcpy(area.data() + at % h.capacity, &r, sizeof r);
		memcpy(area.data() + at % h.capacity + sizeof r, text.data(), text.size());
		h.head += (sizeof r + text.size() + 7) & ~uint64_t{7};
		return at;
	}
	zlog::rec_header& record(uint64_t pos) { return *reinterpret_cast<zlog::rec_header*>(area.data() + pos % h.capacity); }
	std::string bytes() const
	{
		std::string out(HEADER_PAGE, '\0');
		memcpy(out.data(), &h, sizeof h);
		return out + std::string(area.data(), area.size());
	}
};

void write_ring(const std::string& path, const std::string& bytes)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(fchmod(fd, 0600), 0);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	close(fd);
}

// Three records, as a killed process leaves them.
CraftedRing three_records()
{
	CraftedRing r;
	r.add("left 1\n");
	r.add("left 2\n");
	r.add("left 3\n");
	return r;
}

// One start in a directory of its own: the log file, the buffer's directory and the ring file
// of the log file in it.
class Start {
public:
	explicit Start(const std::string& shm = "", const std::string& size_field = "")
	{
		dir_ = make_temp_dir("vehicled-ring-file");
		mkdir(path("log").c_str(), 0755);
		shm_ = shm.empty() ? path("shm") : shm;
		mkdir(shm_.c_str(), 0700);
		write_file(path("zlog.conf"), "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + path("log/app.log") + "\"" + size_field + "; f\n");
		ring_ = zlog::ring::file_name(shm_, path("log/app.log"));
	}
	~Start()
	{
		zlog_fini();
		zlog_set_buffer(nullptr, 0);
		zlog_set_clock_for_test(nullptr);
		remove_tree(dir_);
	}
	std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
	const std::string& ring() const { return ring_; }
	// zlog_init with a buffer of bytes; what it said on standard error.
	std::string open(size_t bytes = 64 * 1024)
	{
		zlog_set_buffer(shm_.c_str(), bytes);
		testing::internal::CaptureStderr();
		int rc = zlog_init(path("zlog.conf").c_str());
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(rc, 0) << err;
		cat_ = zlog_get_category("my_log");
		return err;
	}
	zlog_category_t* cat() const { return cat_; }
	std::string log() const { return file_exists(path("log/app.log")) ? read_file(path("log/app.log")) : ""; }

private:
	std::string dir_;
	std::string shm_;
	std::string ring_;
	zlog_category_t* cat_ = nullptr;
};

struct DistrustCase {
	const char* name;
	std::function<void(CraftedRing&)> craft; // on three sound records
	const char* why;                          // in the line
	size_t readable;                          // records the line counts
};

// A file whose header or records cannot be trusted: set aside whole under a name of its own,
// one line with the reason and the records it held, nothing of it in the log, and a fresh
// buffer in its place.
TEST(ZlogRingFileTest, AFileThatCannotBeTrustedIsSetAsideWithOneLine)
{
	const DistrustCase cases[] = {
		// On the board's processor an atomic load off the 8-byte grid faults (SIGBUS).
		{"tail off the grid", [](CraftedRing& r) { r.h.tail = 4; }, "positions out of place", 0},
		{"tail off the 4-byte grid of its state word", [](CraftedRing& r) { r.h.tail = 3; }, "positions out of place", 0},
		{"head off the grid", [](CraftedRing& r) { r.h.head += 4; }, "positions out of place", 0},
		{"head below tail", [](CraftedRing& r) { r.h.tail = r.h.head + 8; }, "positions out of place", 0},
		{"more reserved than the area holds", [](CraftedRing& r) { r.h.head = r.h.tail + r.h.capacity + 8; },
		 "positions out of place", 0},
		{"positions that wrap round 64 bits", [](CraftedRing& r) {
			 r.h.tail = UINT64_MAX - 15;
			 r.h.head = UINT64_MAX - 7;
		 }, "a bad record at position 18446744073709551600", 0},
		{"batch end past head", [](CraftedRing& r) { r.h.batch_end = r.h.head + 8; }, "positions out of place", 0},
		{"batch end inside a record", [](CraftedRing& r) { r.h.batch_end = 8; }, "is not a record's", 3},
		{"capacity beyond the file", [](CraftedRing& r) { r.h.capacity = uint64_t{1} << 30; },
		 "its header claims 1073741824 bytes of records, the file holds 8192", 0},
		{"capacity off the grid", [](CraftedRing& r) { r.h.capacity = 4095; }, "its header claims 4095", 0},
		{"data area elsewhere", [](CraftedRing& r) { r.h.data_offset = 8192; }, "not a ring of this version", 0},
		{"another version", [](CraftedRing& r) { r.h.version = 9; }, "not a ring of this version", 0},
		{"a bad state in the middle", [](CraftedRing& r) { r.record(32).state = 9; }, "a bad record at position 32", 1},
		{"a length past head in the middle", [](CraftedRing& r) { r.record(32).len = 1000; },
		 "a bad record at position 32", 1},
		{"a length beyond any record", [](CraftedRing& r) { r.record(32).len = UINT32_MAX; },
		 "a bad record at position 32", 1},
		{"an empty record", [](CraftedRing& r) { r.record(0).len = 0; }, "a bad record at position 0", 0},
		{"a time that overflows", [](CraftedRing& r) { r.record(32).sec = INT64_MAX; }, "a bad record at position 32", 1},
		{"a time before 1970", [](CraftedRing& r) { r.record(32).sec = -1; }, "a bad record at position 32", 1},
		{"nanoseconds past a second", [](CraftedRing& r) { r.record(64).nsec = 1000000000; },
		 "a bad record at position 64", 2},
		{"a note of another length", [](CraftedRing& r) { r.record(0).state = zlog::REC_DROPPED; },
		 "a bad record at position 0", 0},
		{"shorter than a header", [](CraftedRing& r) { r.area.clear(); },
		 "13 bytes, shorter than a header", 0},
	};
	for (const DistrustCase& c : cases) {
		SCOPED_TRACE(c.name);
		Start s;
		CraftedRing r = three_records();
		c.craft(r);
		const std::string crafted = r.area.empty() ? std::string("ZLOGRNG1, cut") : r.bytes();
		write_ring(s.ring(), crafted);
		std::string err = s.open();
		EXPECT_NE(err.find("record buffer " + s.ring() + " of \"" + s.path("log/app.log") + "\" cannot be trusted ("),
			  std::string::npos)
			<< err;
		EXPECT_NE(err.find(c.why), std::string::npos) << err;
		EXPECT_NE(err.find("set aside as " + s.ring() + ".untrusted.1, " + std::to_string(c.readable) + " records read"),
			  std::string::npos)
			<< err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
		EXPECT_EQ(read_file(s.ring() + ".untrusted.1"), crafted);
		// A fresh buffer in its place, none of the file's records in the log.
		log_at(s.cat(), "after");
		ASSERT_EQ(zlog_drain(5000), 0);
		EXPECT_EQ(s.log(), "after\n");
		struct stat st;
		ASSERT_EQ(lstat(s.ring().c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(st.st_size, static_cast<off_t>(HEADER_PAGE + 64 * 1024));
	}
}

// What a start killed while making its buffer leaves (nothing yet, or zeros however far the
// reservation got) holds no record: taken without a line.
TEST(ZlogRingFileTest, AFileLeftHalfMadeIsTakenWithoutALine)
{
	for (size_t zeros : {size_t{0}, size_t{30}, HEADER_PAGE + 4096}) {
		SCOPED_TRACE(zeros);
		Start s;
		write_ring(s.ring(), std::string(zeros, '\0'));
		EXPECT_EQ(s.open(), "");
		log_at(s.cat(), "after");
		ASSERT_EQ(zlog_drain(5000), 0);
		EXPECT_EQ(s.log(), "after\n");
		EXPECT_FALSE(file_exists(s.ring() + ".untrusted.1"));
	}
}

// A second set-aside file of the same log takes the next name, never the first one's.
TEST(ZlogRingFileTest, ASecondUntrustedFileTakesTheNextName)
{
	Start s;
	CraftedRing r = three_records();
	r.h.tail = 4;
	write_ring(s.ring() + ".untrusted.1", "an earlier one");
	write_ring(s.ring(), r.bytes());
	std::string err = s.open();
	EXPECT_NE(err.find("set aside as " + s.ring() + ".untrusted.2"), std::string::npos) << err;
	EXPECT_EQ(read_file(s.ring() + ".untrusted.1"), "an earlier one");
	EXPECT_EQ(read_file(s.ring() + ".untrusted.2"), r.bytes());
}

// A sparse file whose sound header claims far more than the tmpfs holds: read, it would fault
// at the first page the full tmpfs cannot give (SIGBUS at every start); it is set aside.
TEST(ZlogRingFileTest, ASparseFileClaimingMoreThanTheTmpfsHoldsIsSetAside)
{
	TinyFs shm(1024);
	if (!shm.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	Start s(shm.path("shm"));
	CraftedRing r = three_records();
	const uint64_t capacity = uint64_t{1} << 30;
	r.h.capacity = capacity;
	r.h.tail = capacity / 2; // in the holes
	r.h.head = capacity;
	std::string header = r.bytes().substr(0, HEADER_PAGE);
	write_ring(s.ring(), header);
	ASSERT_EQ(truncate(s.ring().c_str(), static_cast<off_t>(HEADER_PAGE + capacity)), 0);
	shm.fill();
	std::string err = s.open(); // the full tmpfs has no room for a new buffer either
	EXPECT_NE(err.find("cannot be trusted (a bad record at position 536870912)"), std::string::npos) << err;
	EXPECT_NE(err.find("no record buffer for"), std::string::npos) << err;
	EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
	log_at(s.cat(), "direct");
	EXPECT_EQ(s.log(), "direct\n");
	struct stat st;
	ASSERT_EQ(stat((s.ring() + ".untrusted.1").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, static_cast<off_t>(HEADER_PAGE + capacity));
}

struct RefusalCase {
	const char* name;
	std::function<void(const std::string& ring, const std::string& dir)> make;
	const char* why;
	bool needs_root;
};

// A file that is not ours to take: refused with one line and left as it is; its records, if
// any, are not read (another user may have written them), and the log is written directly.
TEST(ZlogRingFileTest, AFileNotOursToTakeIsRefusedWithOneLine)
{
	const std::string sound = three_records().bytes();
	const RefusalCase cases[] = {
		{"readable by others", [&](const std::string& ring, const std::string&) {
			 write_ring(ring, sound);
			 chmod(ring.c_str(), 0644);
		 }, "mode 0644, not 0600", false},
		{"no access at all", [&](const std::string& ring, const std::string&) {
			 write_ring(ring, sound);
			 chmod(ring.c_str(), 0000);
		 }, "mode 0000, not 0600", false},
		{"a second name", [&](const std::string& ring, const std::string& dir) {
			 write_ring(dir + "/other", sound);
			 ASSERT_EQ(link((dir + "/other").c_str(), ring.c_str()), 0);
		 }, "2 links, not 1", false},
		{"a FIFO", [](const std::string& ring, const std::string&) { mkfifo(ring.c_str(), 0600); },
		 "not a regular file", false},
		{"a directory", [](const std::string& ring, const std::string&) { mkdir(ring.c_str(), 0700); },
		 "a directory", false},
		{"a symbolic link", [&](const std::string& ring, const std::string& dir) {
			 write_ring(dir + "/other", sound);
			 ASSERT_EQ(symlink((dir + "/other").c_str(), ring.c_str()), 0);
		 }, "a symbolic link", false},
		{"another user's", [&](const std::string& ring, const std::string&) {
			 write_ring(ring, sound);
			 ASSERT_EQ(chown(ring.c_str(), 4242, 4242), 0);
		 }, "owned by uid 4242", true},
	};
	for (const RefusalCase& c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_root && geteuid() != 0)
			continue;
		Start s;
		c.make(s.ring(), s.path(""));
		struct stat before;
		ASSERT_EQ(lstat(s.ring().c_str(), &before), 0);
		std::string err = s.open();
		EXPECT_NE(err.find("no record buffer for \"" + s.path("log/app.log") + "\" (" + s.ring() + ": " + c.why),
			  std::string::npos)
			<< err;
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
		log_at(s.cat(), "direct");
		EXPECT_EQ(s.log(), "direct\n"); // at once, no drain: written directly
		struct stat after;
		ASSERT_EQ(lstat(s.ring().c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_EQ(after.st_mode, before.st_mode);
		EXPECT_EQ(after.st_size, before.st_size);
		EXPECT_FALSE(file_exists(s.ring() + ".untrusted.1"));
		EXPECT_FALSE(file_exists(s.path("other")) && read_file(s.path("other")) != sound);
	}
}

// Sound files are salvaged: records wrapping round the end of the area past a pad, a record half
// made left out with its line, and a sparse file as an earlier version made them (its pages
// taken only as records reached them).
TEST(ZlogRingFileTest, SoundFilesAreSalvagedInOrder)
{
	{
		Start s;
		CraftedRing r;
		r.h.tail = r.h.head = 4096 - 64; // 64 bytes before the end of the area
		r.add("wrapped 1\n");
		r.record(r.h.head).state = zlog::REC_PAD; // the 24 bytes left: no room for the next
		r.h.head = 4096;
		r.add("wrapped 2\n");
		r.add("half made\n", zlog::REC_WRITING);
		r.add("wrapped 3\n");
		write_ring(s.ring(), r.bytes());
		std::string err = s.open();
		EXPECT_NE(err.find("1 records of \"" + s.path("log/app.log") + "\" were half made"), std::string::npos) << err;
		EXPECT_EQ(err.find("cannot be trusted"), std::string::npos) << err;
		EXPECT_EQ(s.log(), "wrapped 1\nwrapped 2\nwrapped 3\n"); // before the start's own records
	}
	{
		Start s;
		CraftedRing r(1024 * 1024);
		for (int n = 0; n < 3; n++)
			r.add("sparse " + std::to_string(n) + "\n");
		std::string bytes = r.bytes().substr(0, HEADER_PAGE + 256);
		write_ring(s.ring(), bytes);
		ASSERT_EQ(truncate(s.ring().c_str(), static_cast<off_t>(HEADER_PAGE + 1024 * 1024)), 0);
		std::string err = s.open();
		EXPECT_EQ(err, "");
		EXPECT_EQ(s.log(), "sparse 0\nsparse 1\nsparse 2\n");
	}
}

// The batch a killed writer was writing (its records up to batch end, the log file's inode and
// size before it kept in the ring): the next start writes only what of it the file does not
// hold yet, then the rest; a file that is not the one written to gets the whole batch.
TEST(ZlogRingFileTest, TheBatchInFlightIsWrittenOnce)
{
	const std::string before = "written before the batch\n";
	const std::string batch = "in flight 1\nin flight 2\n";
	struct Case {
		const char* name;
		size_t in_file; // bytes of the batch the file holds
		bool same_file;
	} cases[] = {
		{"killed before its write", 0, true},
		{"killed inside its write", 5, true},
		{"killed after its write, before the release", batch.size(), true},
		{"the file replaced since", batch.size(), false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		Start s;
		write_file(s.path("log/app.log"), before + batch.substr(0, c.in_file));
		struct stat st;
		ASSERT_EQ(stat(s.path("log/app.log").c_str(), &st), 0);
		CraftedRing r;
		r.add("in flight 1\n");
		r.h.batch_end = r.add("in flight 2\n") + 40;
		r.add("after it\n");
		r.h.file_at = static_cast<int64_t>(before.size());
		r.h.file_ino = c.same_file ? st.st_ino : st.st_ino + 1;
		write_ring(s.ring(), r.bytes());
		std::string err = s.open();
		EXPECT_EQ(err, "");
		EXPECT_EQ(s.log(), before + (c.same_file ? "" : batch.substr(0, c.in_file)) + batch + "after it\n");
	}
}

// Without a buffer (VEHICLED_LOG_BUFFER_KB=0) what an earlier run left is still written, before
// the first record, and its file removed; a file that cannot be trusted is still set aside.
TEST(ZlogRingFileTest, WithoutABufferTheLeftRecordsAreStillWritten)
{
	{
		Start s;
		write_ring(s.ring(), three_records().bytes());
		std::string err = s.open(0);
		EXPECT_EQ(err, "");
		log_at(s.cat(), "direct");
		EXPECT_EQ(s.log(), "left 1\nleft 2\nleft 3\ndirect\n");
		EXPECT_FALSE(file_exists(s.ring()));
	}
	{
		Start s;
		CraftedRing r = three_records();
		r.h.head += 4;
		write_ring(s.ring(), r.bytes());
		std::string err = s.open(0);
		EXPECT_NE(err.find("set aside as " + s.ring() + ".untrusted.1"), std::string::npos) << err;
		log_at(s.cat(), "direct");
		EXPECT_EQ(s.log(), "direct\n");
		EXPECT_FALSE(file_exists(s.ring()));
	}
	{
		Start s;
		std::string err = s.open(0); // nothing left: nothing made
		EXPECT_EQ(err, "");
		EXPECT_FALSE(file_exists(s.ring()));
	}
}

// The buffer's pages are reserved when it is made: a tmpfs that fills after the start cannot
// fault a later record's copy (SIGBUS while driving).
TEST(ZlogRingFileTest, ATmpfsThatFillsAfterTheStartCannotFaultARecord)
{
	TinyFs shm(2048);
	if (!shm.mounted())
		GTEST_SKIP() << "no tmpfs (needs root)";
	Start s(shm.path("shm"));
	const size_t bytes = 1024 * 1024;
	std::string err = s.open(bytes);
	EXPECT_EQ(err, "");
	shm.fill();
	// Twice round the area: every page of it gets a record.
	const std::string line(200, 'r');
	for (int n = 0; n < 10000; n++)
		log_at(s.cat(), "%05d %s", n, line.c_str());
	ASSERT_EQ(zlog_drain(10000), 0);
	EXPECT_GE(read_lines(s.path("log/app.log")).size(), 4000u);
}

// Read by the log's writer thread, set by the test.
std::atomic<time_t> s_clock_sec{0};

void fixed_clock(struct timespec* now)
{
	now->tv_sec = s_clock_sec.load();
	now->tv_nsec = 0;
}

time_t local_time(int y, int mo, int d, int h)
{
	struct tm tm {};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_isdst = -1;
	return mktime(&tm);
}

// A salvaged record dated in the future (its process's clock ran ahead, or it is made up): the
// daily renaming it starts keeps every archive and the file's records, and today stays today.
TEST(ZlogRingFileTest, ARecordDatedInTheFutureKeepsTheArchives)
{
	Start s("", ", 30D");
	s_clock_sec = local_time(2026, 12, 21, 12);
	zlog_set_clock_for_test(fixed_clock);
	const char* archives[] = {"log/app.log.20261122", "log/app.log.20261201", "log/app.log.20261220"};
	for (const char* a : archives)
		write_file(s.path(a), std::string(a) + "\n");
	write_file(s.path("log/app.log"), "today, before the start\n");
	CraftedRing r;
	r.add("from the future\n", zlog::REC_COMMITTED, local_time(2100, 1, 1, 12));
	write_ring(s.ring(), r.bytes());
	std::string err = s.open();
	EXPECT_EQ(err, "");
	log_at(s.cat(), "today, after the start");
	ASSERT_EQ(zlog_drain(5000), 0);
	for (const char* a : archives)
		EXPECT_EQ(read_file(s.path(a)), std::string(a) + "\n") << a;
	EXPECT_EQ(read_file(s.path("log/app.log.20261221")), "today, before the start\n");
	EXPECT_EQ(s.log(), "from the future\ntoday, after the start\n");
	// The next day comes at the clock's next midnight, not in 2100.
	s_clock_sec = local_time(2026, 12, 22, 0) + 1;
	log_at(s.cat(), "tomorrow");
	ASSERT_EQ(zlog_drain(5000), 0);
	EXPECT_EQ(s.log(), "tomorrow\n");
	EXPECT_NE(read_file(s.path("log/app.log.20261221.1")).find("from the future"), std::string::npos);
}

} // namespace
