// The shared-memory record buffer of one log file: mapping and taking over its file, salvage of
// what a former process left, reservations by the logging threads and the reading positions of
// the writer. See zlog_ring.h for the layout.
#include "zlog_ring.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zlog {

namespace {

constexpr uint64_t RING_MAGIC = 0x31474e52474f4c5aULL; // "ZLOGRNG1"
constexpr uint32_t RING_VERSION = 1;
constexpr uint32_t DATA_OFFSET = 4096;                  // one page for the header

template <typename T> std::atomic_ref<T> at(T& v)
{
	return std::atomic_ref<T>(v);
}

uint64_t fnv1a(const std::string& s)
{
	uint64_t h = 0xcbf29ce484222325ULL;
	for (unsigned char c : s) {
		h ^= c;
		h *= 0x100000001b3ULL;
	}
	return h;
}

} // namespace

ring::~ring()
{
	close(false);
}

std::string ring::file_name(const std::string& dir, const std::string& log_path)
{
	char name[40];
	snprintf(name, sizeof name, "zlog-%016llx.ring", static_cast<unsigned long long>(fnv1a(log_path)));
	return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
}

bool ring::map(size_t len, std::string* why)
{
	void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
	if (p == MAP_FAILED) {
		*why = std::string("mmap: ") + strerror(errno);
		return false;
	}
	base_ = static_cast<char*>(p);
	map_len_ = len;
	hdr_ = reinterpret_cast<ring_header*>(base_);
	return true;
}

bool ring::open(const std::string& dir, const std::string& log_path, size_t capacity,
		const std::function<void(const ring_record&)>& salvage, size_t* torn, std::string* why)
{
	close(false);
	*torn = 0;
	path_ = file_name(dir, log_path);
	// The directory is shared (/dev/shm): never follow a link planted there, never take a
	// file of another user, and never share one ring between two live processes.
	fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd_ < 0) {
		*why = path_ + ": " + strerror(errno);
		return false;
	}
	struct stat st;
	if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
		*why = path_ + ": not a plain file of this user";
		::close(fd_);
		fd_ = -1;
		return false;
	}
	if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
		*why = path_ + ": in use by another process";
		::close(fd_);
		fd_ = -1;
		return false;
	}

	// What a former process left: kept only when its header is sound.
	if (st.st_size >= static_cast<off_t>(DATA_OFFSET)) {
		std::string ignored;
		if (map(static_cast<size_t>(st.st_size), &ignored)) {
			const ring_header& h = *hdr_;
			const uint64_t head = at(hdr_->head).load(std::memory_order_acquire);
			const uint64_t tail = at(hdr_->tail).load(std::memory_order_acquire);
			if (h.magic == RING_MAGIC && h.version == RING_VERSION && h.data_offset == DATA_OFFSET &&
			    h.capacity >= 64 && h.capacity % 8 == 0 &&
			    h.capacity == static_cast<uint64_t>(st.st_size) - DATA_OFFSET && head >= tail &&
			    head - tail <= h.capacity) {
				capacity_ = h.capacity;
				scan_old(salvage, torn);
			}
			munmap(base_, map_len_);
			base_ = nullptr;
			hdr_ = nullptr;
		}
	}

	// A fresh, empty ring of the asked size.
	capacity = capacity < 4096 ? 4096 : (capacity + 7) & ~size_t{7};
	const size_t len = DATA_OFFSET + capacity;
	// A tmpfs without room for the whole buffer would end the process with SIGBUS at a later
	// record's copy: refused now, with the reason. The pages themselves are taken only as
	// records reach them (a buffer left by a killed process costs what it held, not 1 MiB).
	int err = 0;
	struct statvfs fs;
	if (ftruncate(fd_, 0) != 0)
		err = errno;
	else if (fstatvfs(fd_, &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < len)
		err = ENOSPC;
	else if (ftruncate(fd_, static_cast<off_t>(len)) != 0)
		err = errno;
	if (err != 0) {
		*why = path_ + ": " + strerror(err);
		unlink(path_.c_str()); // what it held is written already
		::close(fd_);
		fd_ = -1;
		return false;
	}
	if (!map(len, why)) {
		::close(fd_);
		fd_ = -1;
		return false;
	}
	capacity_ = capacity;
	hdr_->version = RING_VERSION;
	hdr_->data_offset = DATA_OFFSET;
	hdr_->capacity = capacity;
	at(hdr_->head).store(0, std::memory_order_relaxed);
	at(hdr_->tail).store(0, std::memory_order_relaxed);
	// The magic last: a start killed in between leaves a ring the next one does not trust.
	at(hdr_->magic).store(RING_MAGIC, std::memory_order_release);
	return true;
}

// Hands every whole record between tail and head to salvage; stops at a header that is not
// sound (what follows it cannot be found).
void ring::scan_old(const std::function<void(const ring_record&)>& salvage, size_t* torn)
{
	uint64_t pos = tail();
	const uint64_t end = head();
	while (pos < end) {
		ring_record r{};
		int got = record_at(pos, &r);
		if (got < 0)
			break;
		if (got == 0) {
			if (r.state != REC_WRITING)
				break;
			++*torn;
		} else if (r.state == REC_COMMITTED || r.state == REC_DROPPED) {
			salvage(r);
		}
		pos = r.next;
	}
}

void ring::close(bool remove)
{
	if (base_)
		munmap(base_, map_len_);
	base_ = nullptr;
	hdr_ = nullptr;
	map_len_ = 0;
	if (fd_ >= 0) {
		if (remove)
			unlink(path_.c_str());
		::close(fd_);
	}
	fd_ = -1;
}

uint64_t ring::head() const
{
	return at(hdr_->head).load(std::memory_order_acquire);
}

uint64_t ring::tail() const
{
	return at(hdr_->tail).load(std::memory_order_acquire);
}

void ring::release(uint64_t pos)
{
	at(hdr_->tail).store(pos, std::memory_order_release);
}

bool ring::put(const char* data, size_t len, const struct timespec& now, int level, int64_t writing_since_ns)
{
	if (!hdr_ || len > max_record())
		return false;
	const uint64_t need = round8(sizeof(rec_header) + len);
	rec_header* h = nullptr;
	{
		std::lock_guard<std::mutex> guard(reserve_);
		const uint64_t head = at(hdr_->head).load(std::memory_order_relaxed);
		const uint64_t tail = at(hdr_->tail).load(std::memory_order_acquire);
		uint64_t pos = head;
		uint64_t note_at = 0;
		if (dropped_ > 0) {
			note_at = fit(pos, NOTE_NEED);
			pos = note_at + NOTE_NEED;
		}
		const uint64_t rec_at = fit(pos, need);
		const uint64_t end = rec_at + need;
		if (end - tail > capacity_) {
			// Full: the newest record goes, nobody waits.
			if (dropped_++ == 0)
				dropped_since_ns_ = writing_since_ns > 0
							    ? writing_since_ns
							    : static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
			return false;
		}
		// Every header below the new head is written before head moves past it.
		if (dropped_ > 0) {
			pad(head, note_at);
			write_note(note_at, now);
			pad(note_at + NOTE_NEED, rec_at);
		} else {
			pad(head, rec_at);
		}
		h = header_at(rec_at);
		h->len = static_cast<uint32_t>(len);
		h->sec = now.tv_sec;
		h->nsec = static_cast<int32_t>(now.tv_nsec);
		h->level = level;
		at(h->state).store(REC_WRITING, std::memory_order_relaxed);
		at(hdr_->head).store(end, std::memory_order_release);
	}
	// The copy runs outside the lock; the state word says when it is whole.
	memcpy(reinterpret_cast<char*>(h + 1), data, len);
	at(h->state).store(REC_COMMITTED, std::memory_order_seq_cst);
	return true;
}

bool ring::put_note(const struct timespec& now)
{
	if (!hdr_)
		return false;
	std::lock_guard<std::mutex> guard(reserve_);
	if (dropped_ == 0)
		return false;
	const uint64_t head = at(hdr_->head).load(std::memory_order_relaxed);
	const uint64_t tail = at(hdr_->tail).load(std::memory_order_acquire);
	const uint64_t note_at = fit(head, NOTE_NEED);
	if (note_at + NOTE_NEED - tail > capacity_)
		return false;
	pad(head, note_at);
	write_note(note_at, now);
	at(hdr_->head).store(note_at + NOTE_NEED, std::memory_order_release);
	return true;
}

uint64_t ring::fit(uint64_t pos, uint64_t n) const
{
	const uint64_t off = pos % capacity_;
	return off + n > capacity_ ? pos + (capacity_ - off) : pos;
}

void ring::pad(uint64_t from, uint64_t to)
{
	// Only a gap that holds a header gets one; a shorter one is skipped by its size alone.
	if (to > from && capacity_ - from % capacity_ >= sizeof(rec_header)) {
		rec_header* h = header_at(from);
		h->len = 0;
		at(h->state).store(REC_PAD, std::memory_order_relaxed);
	}
}

void ring::write_note(uint64_t pos, const struct timespec& now)
{
	rec_header* n = header_at(pos);
	n->len = sizeof(drop_note);
	n->sec = now.tv_sec;
	n->nsec = static_cast<int32_t>(now.tv_nsec);
	n->level = 0;
	const drop_note note{dropped_, dropped_since_ns_};
	memcpy(reinterpret_cast<char*>(n + 1), &note, sizeof note);
	at(n->state).store(REC_DROPPED, std::memory_order_relaxed);
	dropped_ = 0;
}

int ring::record_at(uint64_t pos, ring_record* out) const
{
	*out = ring_record{};
	const uint64_t end = head();
	if (pos >= end)
		return 0;
	const uint64_t off = pos % capacity_;
	const uint64_t left = capacity_ - off;
	if (left < sizeof(rec_header)) {
		out->state = REC_PAD;
		out->next = pos + left;
		return 1;
	}
	rec_header* h = header_at(pos);
	const uint32_t state = at(h->state).load(std::memory_order_seq_cst);
	if (state == REC_PAD) {
		out->state = REC_PAD;
		out->next = pos + left;
		return out->next <= end ? 1 : -1;
	}
	const uint64_t need = round8(sizeof(rec_header) + static_cast<uint64_t>(h->len));
	if (state > REC_DROPPED || need > left || pos + need > end ||
	    (state == REC_DROPPED && h->len != sizeof(drop_note)))
		return -1;
	out->state = state;
	out->data = reinterpret_cast<const char*>(h + 1);
	out->len = h->len;
	out->now.tv_sec = static_cast<time_t>(h->sec);
	out->now.tv_nsec = h->nsec;
	out->next = pos + need;
	return state == REC_WRITING ? 0 : 1;
}

} // namespace zlog
