// Internals of our logging library, shared by its files: the record buffer and the compiled
// formats (zlog_format.cpp), the parsed configuration (zlog_conf.cpp), the file outputs with
// their rotation (zlog_output.cpp), the shared-memory record buffer (zlog_ring.h) and the
// writer thread that empties it (zlog_writer.cpp). zlog.cpp holds the library's state and its
// four calls.
// Formatting runs on the logging thread without a lock; writing holds the output's lock.
#pragma once

#include "zlog.h"
#include "zlog_ring.h"

#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zlog {

// One call of vzlog, as the formats see it.
struct record {
	const char* category;
	size_t category_len;
	const char* file;
	size_t file_len;
	const char* func;
	size_t func_len;
	long line;
	int level;
	const char* format;
	va_list* args;
	struct timespec now;
};

// A thread's record buffer: grows from buffer min up to buffer max, and past that cuts the
// record instead of growing further.
class buffer {
public:
	buffer() = default;
	buffer(const buffer&) = delete;
	buffer& operator=(const buffer&) = delete;
	~buffer();

	void start(size_t min, size_t max)
	{
		len_ = 0;
		cut_ = false;
		limit_ = max;
		// The cut relies on the allocation never passing the limit: a buffer grown under a
		// larger one (another configuration, or a file with a smaller record buffer) starts
		// anew.
		if (cap_ > max + 2 || cap_ < min + 1)
			restart(min, max);
	}
	void append(const char* s, size_t n);
	void append_spaces(size_t n);
	void append_vprintf(const char* format, va_list args);
	// Applies width and precision to what was appended since offset from.
	void pad(size_t from, int width, bool left, int precision);
	// Ends a record: when it was cut, backs off to a character boundary and, if the format
	// ends with a newline, puts one back at the end.
	void finish(bool ends_with_newline);
	// Gives back the memory of an outsized record.
	void shrink(size_t min)
	{
		if (cap_ > SHRINK_ABOVE && cap_ > min + 2)
			release();
	}

	// Where n more bytes go without a cut (the caller writes them, then calls grew), or null
	// when they would pass buffer max or the memory is not there (then append decides).
	char* room(size_t n)
	{
		if (cut_ || len_ + n > limit_ || (len_ + n >= cap_ && !reserve(len_ + n)))
			return nullptr;
		return data_ + len_;
	}
	void grew(size_t n) { len_ += n; }

	const char* data() const { return data_; }
	size_t size() const { return len_; }
	bool cut() const { return cut_; }

private:
	// A buffer that once held an outsized record goes back to its first size.
	static constexpr size_t SHRINK_ABOVE = 64 * 1024;
	void restart(size_t min, size_t max);
	void release();
	bool reserve(size_t n);
	void set_cut();
	void fail();

	char* data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;    // bytes allocated, at most limit_ + 2
	size_t limit_ = 0;  // buffer max
	bool cut_ = false;  // data_[limit_] then holds the first byte that was cut off
};

// The message text of a format whose conversions are all plain (%d, %i, %u with l, ll or z,
// %s, %.*s, %c, %%, a width but no flags), written to at as vsnprintf would write it, with
// its terminating NUL; false, with nothing promised about at, for any other format or when
// the text does not fit in cap bytes.
bool format_plain(char* at, size_t cap, size_t* written, const char* format, va_list args);

enum class piece_kind { literal, date, msec, level_upper, level_lower, category, file, line, func, message, newline, pid };

struct piece {
	piece_kind kind = piece_kind::literal;
	std::string text;                   // literal text
	std::vector<std::string> date_parts; // strftime patterns with the milliseconds between them
	int date_id = -1;                   // slot in the threads' time stamp caches
	int width = 0;
	bool left = false;
	int precision = -1;
};

struct format {
	std::string name;
	std::vector<piece> pieces;
	bool ends_with_newline = false;
	// Pieces before the first message piece whose text a thread keeps while the second, the
	// level and the call site stay the same (none with a width, a precision or the pid): 0
	// when the prefix is not kept.
	size_t kept_prefix = 0;
	// After a kept prefix, only the message and a newline, neither with a width or a
	// precision (the shipped formats): a record is its prefix, its text and the newline.
	bool plain_tail = false;
};

// Compiles a format text; date_ids counts the %d pieces of the whole configuration. On an
// error returns false with the reason in why.
bool format_compile(const std::string& text, int* date_ids, format* out, std::string* why);

// Appends the record in this format; generation names the configuration whose date ids
// the thread's time stamp cache holds.
void format_render(const format& f, const record& r, uint64_t generation, buffer* buf);

const char* level_name_upper(int level);
const char* level_name_lower(int level);

enum class rotation_kind { none, daily, size };

struct rotation {
	rotation_kind kind = rotation_kind::none;
	long long days = 0;   // daily: archives kept
	long long bytes = 0;  // size: largest file
	bool operator==(const rotation&) const = default;
};

struct level_selector {
	enum { all, at_least, exact, all_but } op = all;
	int level = 0;
	bool matches(int l) const
	{
		switch (op) {
		case at_least:
			return l >= level;
		case exact:
			return l == level;
		case all_but:
			return l != level;
		default:
			return true;
		}
	}
};

struct rule {
	std::string category;   // "*" for every category
	level_selector levels;
	std::string path;
	rotation rot;
	const format* fmt = nullptr;
	int line = 0;           // in the configuration file, for diagnostics
};

struct conf {
	bool strict_init = true;
	size_t buffer_min = 1024;
	size_t buffer_max = 2 * 1024 * 1024;
	mode_t file_perms = 0600;
	std::vector<std::unique_ptr<format>> formats; // the default format first
	std::vector<rule> rules;
	int date_ids = 0;
	long long space_limit = 0; // zlog_set_space_limit at zlog_init; 0: none
};

// Start of the local day after the one that holds t: a batch never spans two days.
time_t day_end_after(time_t t);

// Reads and checks the configuration file. On an error writes "zlog: <file>:<line>: <why>"
// to standard error and returns false.
bool conf_load(const char* path, conf* out);

// Prints "zlog: " and the text to standard error as one line.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The clock of the records (the test seam of zlog.h, or CLOCK_REALTIME).
struct timespec clock_now();

// One log file: its descriptor, its lock and its rotation. Every record is one write under
// the lock, so rotation and writes of several threads stay in order.
class file_output {
public:
	// space_limit bounds a daily file with its archives (0: none).
	file_output(std::string path, rotation rot, mode_t perms, long long space_limit);
	file_output(const file_output&) = delete;
	file_output& operator=(const file_output&) = delete;
	~file_output();

	// Opens the file at start-up and deletes expired archives; false with the reason.
	bool open_at_start(std::string* why);
	// before_write (may be empty) is told the file's inode and size right before the bytes go
	// in, after any renaming, so that a buffer can keep where its batch starts.
	void write(const char* data, size_t len, const struct timespec& now,
		   const std::function<void(int64_t size, uint64_t ino)>& before_write = {});
	// The open file's size and inode; false when none is open.
	bool current(long long* size, uint64_t* ino);
	// Bytes the file takes before a record would rename it (size field or space limit);
	// a batch that fits is written as its records would be one by one.
	long long room();

	const std::string& path() const { return path_; }
	const rotation& rot() const { return rot_; }

private:
	bool open_file(time_t now, std::string* why);
	void reopen_after_rename(time_t now);
	void set_day(time_t t);
	void rotate_daily(time_t now);
	void rotate_early(time_t now);
	void rotate_size(time_t now);
	std::string archive_name(bool numbered) const;
	void scan_archives();
	void remove_expired(time_t now);
	void make_room(long long len);

	// An archive "<file>.<YYYYMMDD>[.<n>]" of a daily file, as scanned from its directory.
	struct archive {
		std::string name; // in the file's directory
		long day;         // civil day number
		long n;           // 0 for the unnumbered archive of the day
		long long size;
	};

	std::mutex lock_;
	const std::string path_;
	const rotation rot_;
	const mode_t perms_;
	const long long space_limit_;
	int fd_ = -1;
	long long size_ = 0;        // bytes in the open file
	int day_ = 0;               // daily: the local day the file holds, as YYYYMMDD
	time_t day_end_ = 0;        // daily: start of the following local day
	time_t failed_at_ = -1;     // second of the last failed open, tried again a second later
	bool reported_ = false;     // that failure is already on standard error
	bool write_failed_ = false; // a failed write is already on standard error
	time_t early_failed_at_ = -1;   // second of the last failed early renaming
	std::vector<archive> archives_; // daily: the archives, oldest first
	long long archived_ = 0;        // daily: bytes in archives_
};

// A log file written through its shared-memory buffer by the writer thread.
struct buffered_output {
	file_output* out = nullptr;
	const format* note_fmt = nullptr; // format of the writer's own lines (the file's first rule)
	std::string note_category;        // that rule's category ("zlog" for "*")
	uint64_t generation = 0;
	ring r;
};

// Records of one buffered output gathered into writes: at most BATCH_MAX bytes, one local day
// and what the file takes before a renaming each; a larger record is written alone. The
// records are copied into one block for a single write(2): a writev pointing into the buffer
// instead was measured slower, the kernel's cost per piece being above that of the copy.
class batch {
public:
	static constexpr size_t BATCH_MAX = 64 * 1024;
	explicit batch(buffered_output& b) : b_(b) {}
	// False when the record could not be taken without writing first (call flush). Inline for
	// the common case, a record after the first of the batch.
	bool add(const ring_record& rec)
	{
		if (size_ == 0 || rec.state == REC_DROPPED)
			return add_first_or_note(rec);
		if (size_ + rec.len > limit_ || rec.now.tv_sec >= day_end_)
			return false;
		append(rec.data, rec.len);
		return true;
	}
	// The bytes a record puts into the file (a note of dropped records rendered as its line),
	// valid until the next call.
	const char* render(const ring_record& rec, size_t* len)
	{
		if (rec.state != REC_DROPPED) {
			*len = rec.len;
			return rec.data;
		}
		return render_note(rec, len);
	}
	// Writes what was added; writing_since_ns (may be null) holds the write's start meanwhile;
	// before_write as in file_output::write.
	void flush(std::atomic<int64_t>* writing_since_ns, const std::function<void(int64_t, uint64_t)>& before_write);
	bool empty() const { return size_ == 0; }
	// Makes room for n bytes of records (at most BATCH_MAX) before the first is added.
	void reserve(uint64_t n) { grow(n < BATCH_MAX ? static_cast<size_t>(n) : BATCH_MAX); }

private:
	bool add_first_or_note(const ring_record& rec);
	const char* render_note(const ring_record& rec, size_t* len);
	void append(const char* data, size_t len)
	{
		if (size_ + len > cap_)
			grow(size_ + len);
		memcpy(text_.get() + size_, data, len);
		size_ += len;
	}
	// Room for at least n bytes in all, keeping what was added.
	void grow(size_t n);

	buffered_output& b_;
	std::unique_ptr<char[]> text_; // the batch's bytes, size_ of cap_ used
	size_t size_ = 0;
	size_t cap_ = 0;
	struct timespec first_ {};
	time_t day_end_ = 0;
	size_t limit_ = 0; // bytes the batch may reach: BATCH_MAX or the file's room if less
	buffer note_;
};

// Writes what a former process left in a buffer (ring::open's salvage): the batch it was
// writing first, without what the file holds of it already, then the rest, freeing each batch
// in the file once written, so that a start killed during it writes nothing twice either.
void salvage(ring_leftover& lo, buffered_output& b);

// The library's writer thread: sleeps until a record is committed (no timer while idle), waits
// a moment for more unless an error, a drain, a filling buffer or a quiet spell before
// makes that pointless, and writes every
// buffered output's records in as few writes as it can, in order, freeing their space after
// each write. Makers call notify after each put; drain waits for what was made so far.
class writer {
public:
	// Time the writer lets records gather after the first one before it writes them: a
	// vehicle driven at 100 commands a second then costs it two wake-ups and one write(2) a
	// second. What a crash of the process leaves in the buffer is written at the next start.
	static constexpr int GATHER_MS = 1000;
	// Records that come more than a quarter of that after the last write are written at once:
	// the burst that woke the writer is whole (its makers gather it), and the next one is not
	// likely to come within the gathering time. A tank's status bursts, 0.5 to 1.7 s apart,
	// then cost one wake-up each, where gathering them would cost two.
	static constexpr int QUIET_DIVISOR = 4;

	explicit writer(std::vector<buffered_output*> outs);
	writer(const writer&) = delete;
	writer& operator=(const writer&) = delete;
	~writer();

	bool start();
	void notify(bool urgent, bool filling);
	// True when every record put before the call is written, false when timeout_ms passed.
	bool drain(int timeout_ms);
	// Asks the thread to end after writing what is committed; true when it ended within
	// timeout_ms (then it is joined), false when it is stuck in a write (then it is detached
	// and the outputs must stay alive).
	bool stop(int timeout_ms);
	int64_t writing_since_ns() const { return writing_since_ns_.load(std::memory_order_relaxed); }

private:
	enum { BUSY, IDLE, GATHERING };
	void run();
	void write_available();
	bool write_output(buffered_output* b);
	bool committed_pending() const;
	bool filling() const;
	void kick();
	// Sleeps on the writer's progress until done() holds (true), the writer has ended or
	// timeout_ms have passed (false).
	bool await_written(int timeout_ms, const std::function<bool()>& done);

	std::vector<buffered_output*> outs_;
	pthread_t thread_{};
	bool started_ = false;
	std::atomic<uint32_t> wake_{0};      // futex: bumped to wake the writer
	std::atomic<int> mode_{BUSY};
	std::atomic<bool> urgent_{false};
	std::atomic<bool> stop_{false};
	std::atomic<bool> ended_{false};
	std::atomic<int> drains_{0};         // drain calls in progress
	std::atomic<uint32_t> written_{0};   // futex: bumped after each write, for drain
	std::atomic<int> drain_waiters_{0};
	std::atomic<int64_t> writing_since_ns_{0};
};

} // namespace zlog
