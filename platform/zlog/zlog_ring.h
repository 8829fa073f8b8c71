// The record buffer of one log file, in shared memory that outlives the process: the threads
// that log copy their formatted records into it (ring::put), the library's writer thread takes
// them out in order and writes them (zlog_writer.cpp), and the next start writes what a killed
// process left committed and unwritten (ring::open, before the file's first new record).
// Owned by the library's state (zlog.cpp), one per file output.
//
// Layout of the file "<dir>/zlog-<hash of the log path>.ring": a header page, then the data
// area, a circle of records at increasing positions (position modulo capacity is the offset).
// Each record is a 24-byte header and its bytes, padded to 8. A header is written whole, as
// "being written", before the reservation's end (head) moves past it, so every position
// below head starts a header that can be trusted; the bytes follow, and then the header's
// state turns "committed". A record whose maker died before that stays "being written" and
// is skipped, never written torn. Every position is a multiple of 8, so every header and the
// header's positions are aligned for their atomic accesses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "zlog_lock.h"

namespace zlog {

// A record's commit and the maker's look at the writer's mode are kept in order by a fence in
// writer::notify (one for a gathered burst), so the commit itself is a release store.
// ThreadSanitizer knows no fences: under it each commit is a sequentially consistent store
// instead, which orders the two as well.
#if defined(__SANITIZE_THREAD__)
#define ZLOG_NO_FENCES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZLOG_NO_FENCES 1
#endif
#endif
#ifdef ZLOG_NO_FENCES
constexpr std::memory_order COMMIT_ORDER = std::memory_order_seq_cst;
inline void commit_fence() {}
#else
constexpr std::memory_order COMMIT_ORDER = std::memory_order_release;
inline void commit_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// What a record header holds in its state word.
enum : uint32_t {
	REC_WRITING = 0,   // reserved, bytes still being copied
	REC_COMMITTED = 1, // a record, whole
	REC_PAD = 2,       // the rest of the area up to its end is unused; go on at offset 0
	REC_DROPPED = 3,   // a note: so many records were dropped (payload: drop_note)
};

struct rec_header {
	uint32_t state; // accessed atomically
	uint32_t len;   // bytes of the record that follow
	int64_t sec;    // the record's time stamp
	int32_t nsec;
	int32_t level;
};
static_assert(sizeof(rec_header) == 24, "record header layout is shared with the next start");

struct drop_note {
	uint64_t count;    // records dropped
	int64_t since_ns;  // wall-clock start of the write the file was stuck in (or of the first drop)
};

struct ring_header {
	uint64_t magic;
	uint32_t version;
	uint32_t data_offset; // bytes from the start of the file to the data area
	uint64_t capacity;    // bytes of the data area, a multiple of 8
	uint64_t head;        // next position to reserve (atomic)
	uint64_t tail;        // every record below it is in the log file (atomic)
	// The batch being written: the records from tail up to batch_end go to the log file of
	// inode file_ino, whose bytes before file_at were there before the batch. batch_end at or
	// below tail: none. Zero in a ring of a version that did not keep them.
	uint64_t batch_end; // (atomic, stored after the two others)
	int64_t file_at;
	uint64_t file_ino;
};

// One record as the writer or the salvage sees it.
struct ring_record {
	uint32_t state;
	const char* data;
	uint32_t len;
	struct timespec now;
	uint64_t next; // position after the record
};

// The checks of a record header, for the live ring and the salvage alike; inline, since the
// writer runs them for every record it writes.
namespace record_check {

// Latest second a record may carry: its time in nanoseconds fits 64 bits (the year 2262).
constexpr int64_t MAX_SEC = INT64_MAX / 1000000000 - 1;

// The part of record_at before a header is read: 0 at end, 1 for the gap at the end of the
// area too short for a header (a pad without one; a record follows it, so head lies beyond),
// -1 when head does not, 2 when the header at pos (offset off) is to be read.
inline int before_header(uint64_t pos, uint64_t off, uint64_t end, uint64_t capacity, ring_record* out)
{
	*out = ring_record{};
	if (pos >= end)
		return 0;
	const uint64_t left = capacity - off;
	if (left < sizeof(rec_header)) {
		out->state = REC_PAD;
		out->next = pos + left;
		return left <= end - pos ? 1 : -1;
	}
	return 2;
}

// What a record header h at pos says, checked against the area up to end (head) of capacity
// bytes: as ring::record_at. pos is a multiple of 8, off is pos % capacity (worked out once by
// the caller: a division is dear on the board) and leaves room for a header. Every bound is
// one unsigned comparison.
inline int header(const rec_header& h, uint32_t state, uint64_t pos, uint64_t off, uint64_t end, uint64_t capacity,
		  ring_record* out)
{
	const uint64_t left = capacity - off;
	// Compared as distances from pos: no position near the top of 64 bits can wrap round.
	if (state == REC_PAD) {
		out->state = REC_PAD;
		out->next = pos + left;
		return left <= end - pos ? 1 : -1;
	}
	const uint64_t need = (sizeof(rec_header) + static_cast<uint64_t>(h.len) + 7) & ~uint64_t{7};
	const uint64_t room = left < end - pos ? left : end - pos;
	// A length of 0 wraps round below, and so do a negative second and nanosecond.
	if (state > REC_DROPPED || static_cast<uint64_t>(h.len) - 1 >= capacity / 4 || need > room ||
	    (state == REC_DROPPED && h.len != sizeof(drop_note)) ||
	    static_cast<uint64_t>(h.sec) > static_cast<uint64_t>(MAX_SEC) || static_cast<uint32_t>(h.nsec) >= 1000000000u)
		return -1;
	out->state = state;
	out->len = h.len;
	out->now.tv_sec = static_cast<time_t>(h.sec);
	out->now.tv_nsec = h.nsec;
	out->next = pos + need;
	return state == REC_WRITING ? 0 : 1;
}

} // namespace record_check

// What the start found in the ring file a former process left, for its lines.
struct ring_leftover_report {
	size_t records = 0;     // records and notes it held, whole
	size_t torn = 0;        // records half made when it ended, left out
	std::string distrust;   // why it cannot be trusted (empty: it could)
	std::string set_aside;  // where it went then (empty: it stayed, refused)
};

// The ring file a former process left, while the start salvages it: read with pread, never
// mapped (a file whose header claims more than the tmpfs holds would fault at the first page
// touched), every field and record checked against the file's real size first. The salvage's
// progress goes back into its header (pwrite), so that a start killed during the salvage
// resumes it where it stopped.
class ring_leftover {
public:
	uint64_t tail() const { return tail_; }
	uint64_t head() const { return head_; }
	// As ring::record_at; a record half made (REC_WRITING) is given with its next position.
	// out->data stays valid until the next call.
	int record_at(uint64_t pos, ring_record* out);
	// The batch that was being written when the former process ended, if any.
	bool in_flight(uint64_t* end, int64_t* file_at, uint64_t* file_ino) const;
	void writing(uint64_t end, int64_t file_at, uint64_t file_ino);
	void release(uint64_t pos);

private:
	friend class ring;
	const char* read(uint64_t off, size_t n);
	bool put_u64(size_t field, uint64_t v);

	int fd_ = -1;
	uint64_t size_ = 0; // of the file
	uint64_t capacity_ = 0;
	uint64_t head_ = 0;
	uint64_t tail_ = 0;
	uint64_t batch_end_ = 0;
	int64_t file_at_ = 0;
	uint64_t file_ino_ = 0;
	std::string window_;    // bytes of the file from window_at_
	uint64_t window_at_ = 0;
	std::string big_;       // a record longer than the window
};

class ring {
public:
	ring() = default;
	ring(const ring&) = delete;
	ring& operator=(const ring&) = delete;
	~ring();

	// The file's name for a log path in dir.
	static std::string file_name(const std::string& dir, const std::string& log_path);

	// Takes over the ring file of log_path in dir and hands what a former process left in it
	// to salvage (which writes it and frees its records as it goes), then, with capacity above
	// 0, starts an empty ring of that many bytes of data, its pages reserved now; with
	// capacity 0 removes the file once salvaged. A file that cannot be trusted (a header
	// field or a record that does not fit the file, a misplaced position) is not salvaged:
	// it is set aside under a name of its own. False, with the reason, when no ring could be
	// had: the file is refused (not a regular file of this user of mode 0600 with one link,
	// in use by another process), there is no room, the directory is missing; with capacity 0,
	// false only for a refused file.
	bool open(const std::string& dir, const std::string& log_path, size_t capacity,
		  const std::function<void(ring_leftover&)>& salvage, ring_leftover_report* left, std::string* why);
	// Unmaps it; remove also deletes the file (everything in it has been written).
	void close(bool remove);
	bool is_open() const { return hdr_ != nullptr; }

	// Copies one record in; false when it does not fit (the record is counted as dropped).
	// Never waits for the file.
	bool put(const char* data, size_t len, const struct timespec& now, int level, int64_t writing_since_ns);
	// Puts the note of the records dropped since the last one, if any and if it fits; for
	// the writer once it freed space, so that the note comes without waiting for a record.
	bool put_note(const struct timespec& now);
	// Largest record put() can ever take.
	size_t max_record() const { return capacity_ / 4 - sizeof(rec_header); }

	// The record at position pos: 1 with it in *out (a record, a note or a pad), 0 when pos
	// is head or its record is still being written (out->state REC_WRITING, out->next set),
	// -1 when the header is not sound.
	int record_at(uint64_t pos, ring_record* out) const
	{
		const uint64_t end = head();
		const uint64_t off = pos % capacity_;
		int got = record_check::before_header(pos, off, end, capacity_, out);
		if (got != 2)
			return got;
		rec_header* h = reinterpret_cast<rec_header*>(data() + off);
		const uint32_t state = std::atomic_ref<uint32_t>(h->state).load(std::memory_order_seq_cst);
		got = record_check::header(*h, state, pos, off, end, capacity_, out);
		if (got >= 0 && out->state != REC_PAD)
			out->data = reinterpret_cast<const char*>(h + 1);
		return got;
	}
	uint64_t head() const { return std::atomic_ref<uint64_t>(hdr_->head).load(std::memory_order_acquire); }
	uint64_t tail() const;
	// The records below end are about to be written to the file of inode file_ino, whose
	// first file_at bytes were there before them.
	void writing(uint64_t end, int64_t file_at, uint64_t file_ino);
	// Everything below pos has been written: its space is free again.
	void release(uint64_t pos);
	// Bytes reserved and not yet released.
	uint64_t used() const { return head() - tail(); }
	size_t capacity() const { return capacity_; }
	const std::string& file() const { return path_; }

private:
	bool map(size_t len, std::string* why);
	// Opens path_ as a ring may be opened (see open), creating it when create; -1 with the
	// reason, or with why empty when there is none and create is false.
	int take(bool create, std::string* why);
	// Checks what the file holds and salvages it, or sets it aside; false when it stays,
	// refused (why set).
	bool take_over(const std::function<void(ring_leftover&)>& salvage, ring_leftover_report* left,
		       std::string* why);
	bool set_aside(ring_leftover_report* left, std::string* why);
	bool make_new(size_t capacity, std::string* why);
	static uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
	// Room a note of dropped records takes, header included, rounded as round8 does.
	static constexpr uint64_t NOTE_NEED = (sizeof(rec_header) + sizeof(drop_note) + 7) & ~uint64_t{7};
	// Where a block of n bytes starts at or after pos: at pos, or at the start of the area
	// when it would run past the end.
	uint64_t fit(uint64_t pos, uint64_t n) const
	{
		const uint64_t off = pos % capacity_;
		return off + n > capacity_ ? pos + (capacity_ - off) : pos;
	}
	// Marks the gap from..to as padding. Under reserve_, like write_note.
	void pad(uint64_t from, uint64_t to);
	// Writes the note of the dropped records at pos and starts counting again.
	void write_note(uint64_t pos, const struct timespec& now);
	char* data() const { return base_ + hdr_->data_offset; }
	rec_header* header_at(uint64_t pos) const { return reinterpret_cast<rec_header*>(data() + pos % capacity_); }

	futex_mutex reserve_;           // makers' reservations, one at a time (copies run outside it)
	char* base_ = nullptr;          // the mapping
	size_t map_len_ = 0;
	ring_header* hdr_ = nullptr;
	size_t capacity_ = 0;
	int fd_ = -1;
	std::string path_;
	uint64_t dropped_ = 0;          // under reserve_: records dropped since the last note
	int64_t dropped_since_ns_ = 0;  // under reserve_: start of that stall
};

} // namespace zlog
