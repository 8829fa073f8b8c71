// The shared-memory record buffer of one log file: taking over its file (refused unless it is
// ours alone), the checks and salvage of what a former process left (read, never mapped; set
// aside when it cannot be trusted), the new ring with its pages reserved, reservations by the
// logging threads and the reading positions of the writer. See zlog_ring.h for the layout.
#include "zlog_ring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

namespace {

// Why a file cannot be our ring, empty when it can: a regular file of this user, mode 0600,
// one link (a second name would let the file be another file of ours, which the start
// truncates).
std::string refusal(const struct stat& st)
{
	char text[96];
	if (!S_ISREG(st.st_mode))
		return S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
	if (st.st_uid != geteuid()) {
		snprintf(text, sizeof text, "owned by uid %u, not %u", static_cast<unsigned>(st.st_uid),
			 static_cast<unsigned>(geteuid()));
		return text;
	}
	if ((st.st_mode & 07777) != 0600) {
		snprintf(text, sizeof text, "mode %04o, not 0600", static_cast<unsigned>(st.st_mode & 07777));
		return text;
	}
	if (st.st_nlink != 1) {
		snprintf(text, sizeof text, "%lu links, not 1", static_cast<unsigned long>(st.st_nlink));
		return text;
	}
	return "";
}

} // namespace

int ring::take(bool create, std::string* why)
{
	why->clear();
	// The directory is shared (/dev/shm): never follow a link planted there, never open
	// anything but a plain file (the lstat first: opening a device or a FIFO has effects),
	// never take a file of another user or one others may read, and never share one ring
	// between two live processes.
	if (create) {
		int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd >= 0) {
			if (fchmod(fd, 0600) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
				return fd; // new and empty; the umask left its mode alone
			*why = path_ + ": " + strerror(errno);
			unlink(path_.c_str());
			::close(fd);
			return -1;
		}
		if (errno != EEXIST) {
			*why = path_ + ": " + strerror(errno);
			return -1;
		}
	}
	struct stat st;
	if (lstat(path_.c_str(), &st) != 0) {
		if (errno != ENOENT || create)
			*why = path_ + ": " + strerror(errno);
		return -1;
	}
	std::string no = refusal(st);
	if (!no.empty()) {
		*why = path_ + ": " + no;
		return -1;
	}
	int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		*why = path_ + ": " + strerror(errno);
		return -1;
	}
	struct stat now;
	if (fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
		*why = path_ + ": replaced while it was opened";
	else if (!(no = refusal(now)).empty())
		*why = path_ + ": " + no;
	else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
		*why = path_ + ": in use by another process";
	if (!why->empty()) {
		::close(fd);
		return -1;
	}
	return fd;
}

namespace {

constexpr size_t FIELD_TAIL = offsetof(ring_header, tail);
constexpr size_t FIELD_BATCH_END = offsetof(ring_header, batch_end);
constexpr size_t FIELD_FILE_AT = offsetof(ring_header, file_at);
constexpr size_t FIELD_FILE_INO = offsetof(ring_header, file_ino);
constexpr size_t LEFTOVER_WINDOW = 64 * 1024; // bytes of the file read at once

} // namespace

const char* ring_leftover::read(uint64_t off, size_t n)
{
	if (off >= window_at_ && off + n <= window_at_ + window_.size())
		return window_.data() + (off - window_at_);
	if (off > size_ || n > size_ - off)
		return nullptr;
	std::string& into = n <= LEFTOVER_WINDOW ? window_ : big_;
	const size_t len = n <= LEFTOVER_WINDOW ? std::min<uint64_t>(LEFTOVER_WINDOW, size_ - off) : n;
	into.resize(len);
	size_t got = 0;
	while (got < len) {
		ssize_t r = pread(fd_, into.data() + got, len - got, static_cast<off_t>(off + got));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	if (got < n) {
		into.clear();
		return nullptr;
	}
	if (&into == &window_)
		window_at_ = off;
	return into.data();
}

int ring_leftover::record_at(uint64_t pos, ring_record* out)
{
	const uint64_t off = pos % capacity_;
	int got = record_check::before_header(pos, off, head_, capacity_, out);
	if (got != 2)
		return got;
	const uint64_t at = DATA_OFFSET + off;
	const char* p = read(at, sizeof(rec_header));
	if (!p)
		return -1;
	rec_header h;
	memcpy(&h, p, sizeof h);
	got = record_check::header(h, h.state, pos, off, head_, capacity_, out);
	if (got < 0 || out->state == REC_PAD)
		return got;
	out->data = read(at + sizeof(rec_header), h.len);
	return out->data ? got : -1;
}

bool ring_leftover::in_flight(uint64_t* end, int64_t* file_at, uint64_t* file_ino) const
{
	*end = batch_end_;
	*file_at = file_at_;
	*file_ino = file_ino_;
	return batch_end_ > tail_;
}

bool ring_leftover::put_u64(size_t field, uint64_t v)
{
	return pwrite(fd_, &v, sizeof v, static_cast<off_t>(field)) == static_cast<ssize_t>(sizeof v);
}

void ring_leftover::writing(uint64_t end, int64_t file_at, uint64_t file_ino)
{
	// Each pwrite is in the file when it returns: the end last, once the others are there.
	put_u64(FIELD_FILE_AT, static_cast<uint64_t>(file_at));
	put_u64(FIELD_FILE_INO, file_ino);
	put_u64(FIELD_BATCH_END, end);
	batch_end_ = end;
	file_at_ = file_at;
	file_ino_ = file_ino;
}

void ring_leftover::release(uint64_t pos)
{
	put_u64(FIELD_TAIL, pos);
	tail_ = pos;
}

bool ring::open(const std::string& dir, const std::string& log_path, size_t capacity,
		const std::function<void(ring_leftover&)>& salvage, ring_leftover_report* left, std::string* why)
{
	close(false);
	*left = ring_leftover_report{};
	path_ = file_name(dir, log_path);
	fd_ = take(capacity > 0, why);
	if (fd_ < 0)
		return why->empty();
	if (!take_over(salvage, left, why)) {
		::close(fd_);
		fd_ = -1;
		return false;
	}
	if (capacity == 0) {
		// Salvaged: nothing in it is left to write.
		close(true);
		return true;
	}
	if (fd_ < 0 && (fd_ = take(true, why)) < 0)
		return false; // set aside: a new file in its place
	return make_new(capacity, why);
}

// What a former process left: salvaged when every check holds, else set aside. Leaves fd_
// open on the file, or closed (-1) when the file went aside.
bool ring::take_over(const std::function<void(ring_leftover&)>& salvage, ring_leftover_report* left, std::string* why)
{
	struct stat st;
	if (fstat(fd_, &st) != 0) {
		*why = path_ + ": " + strerror(errno);
		return false;
	}
	if (st.st_size == 0)
		return true; // new, or emptied by a start killed before it was made anew
	ring_leftover lo;
	lo.fd_ = fd_;
	lo.size_ = static_cast<uint64_t>(st.st_size);
	ring_header h{};
	const char* p = lo.read(0, sizeof h);
	if (p)
		memcpy(&h, p, sizeof h);
	if (p && h.magic == 0)
		return true; // a start killed while it made the ring: no record was ever put in it
	if (!p && lo.size_ < sizeof h) {
		// As short: zeros only are the same start's, when the file system reserves by writing.
		const char* z = lo.read(0, static_cast<size_t>(lo.size_));
		if (z && std::all_of(z, z + lo.size_, [](char c) { return c == '\0'; }))
			return true;
	}
	char text[160];
	text[0] = '\0';
	const uint64_t size = lo.size_;
	if (!p)
		snprintf(text, sizeof text, "%llu bytes, shorter than a header", static_cast<unsigned long long>(size));
	else if (h.magic != RING_MAGIC || h.version != RING_VERSION || h.data_offset != DATA_OFFSET)
		snprintf(text, sizeof text, "not a ring of this version");
	else if (h.capacity < 64 || h.capacity % 8 != 0 || size < DATA_OFFSET || h.capacity != size - DATA_OFFSET)
		snprintf(text, sizeof text, "its header claims %llu bytes of records, the file holds %llu",
			 static_cast<unsigned long long>(h.capacity), static_cast<unsigned long long>(size));
	else if (h.head % 8 != 0 || h.tail % 8 != 0 || h.head < h.tail || h.head - h.tail > h.capacity ||
		 h.batch_end % 8 != 0 || (h.batch_end > h.tail && h.batch_end > h.head))
		snprintf(text, sizeof text, "positions out of place (tail %llu, head %llu, batch end %llu)",
			 static_cast<unsigned long long>(h.tail), static_cast<unsigned long long>(h.head),
			 static_cast<unsigned long long>(h.batch_end));
	if (text[0] == '\0') {
		lo.capacity_ = h.capacity;
		lo.head_ = h.head;
		lo.tail_ = h.tail;
		lo.batch_end_ = h.batch_end;
		lo.file_at_ = h.file_at;
		lo.file_ino_ = h.file_ino;
		// Every record from tail to head first: one that does not fit means that nothing
		// after it can be found, and that the file is not what a process of ours left.
		bool batch_end_seen = h.batch_end <= h.tail;
		for (uint64_t pos = h.tail; pos < h.head;) {
			ring_record r;
			int got = lo.record_at(pos, &r);
			if (got < 0) {
				snprintf(text, sizeof text, "a bad record at position %llu", static_cast<unsigned long long>(pos));
				break;
			}
			if (got == 0)
				left->torn++;
			else if (r.state != REC_PAD)
				left->records++;
			pos = r.next;
			batch_end_seen = batch_end_seen || pos == h.batch_end;
		}
		if (text[0] == '\0' && !batch_end_seen)
			snprintf(text, sizeof text, "its batch end %llu is not a record's",
				 static_cast<unsigned long long>(h.batch_end));
	}
	if (text[0] != '\0') {
		left->distrust = text;
		left->torn = 0;
		return set_aside(left, why);
	}
	salvage(lo);
	return true;
}

bool ring::set_aside(ring_leftover_report* left, std::string* why)
{
	// Kept as it is, for whoever looks into it; never over another file.
	for (int n = 1; n < 100; n++) {
		std::string aside = path_ + ".untrusted." + std::to_string(n);
		if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
			left->set_aside = aside;
			::close(fd_);
			fd_ = -1;
			return true;
		}
		if (errno != EEXIST) {
			*why = path_ + ": cannot be trusted (" + left->distrust + ") nor set aside: " + strerror(errno);
			return false;
		}
	}
	*why = path_ + ": cannot be trusted (" + left->distrust + ") nor set aside: 99 names taken";
	return false;
}

// A fresh, empty ring of capacity bytes in fd_, its pages reserved: a tmpfs that fills later
// cannot fault a record's copy (SIGBUS), and one without room now is refused with the reason.
bool ring::make_new(size_t capacity, std::string* why)
{
	capacity = capacity < 4096 ? 4096 : (capacity + 7) & ~size_t{7};
	const size_t len = DATA_OFFSET + capacity;
	int err = 0;
	if (ftruncate(fd_, 0) != 0)
		err = errno;
	else
		err = posix_fallocate(fd_, 0, static_cast<off_t>(len));
	if (err != 0) {
		*why = path_ + ": " + strerror(err);
		unlink(path_.c_str()); // what it held is written already
		::close(fd_);
		fd_ = -1;
		return false;
	}
	if (!map(len, why)) {
		unlink(path_.c_str());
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
	at(hdr_->batch_end).store(0, std::memory_order_relaxed);
	// The magic last: a start killed in between leaves a ring the next one does not trust.
	at(hdr_->magic).store(RING_MAGIC, std::memory_order_release);
	return true;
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

uint64_t ring::tail() const
{
	return at(hdr_->tail).load(std::memory_order_acquire);
}

void ring::writing(uint64_t end, int64_t file_at, uint64_t file_ino)
{
	hdr_->file_at = file_at;
	hdr_->file_ino = file_ino;
	at(hdr_->batch_end).store(end, std::memory_order_release);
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
		std::lock_guard<futex_mutex> guard(reserve_);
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
		} else if (rec_at != head) {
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
	// The copy runs outside the lock; the state word says when it is whole (see COMMIT_ORDER).
	memcpy(reinterpret_cast<char*>(h + 1), data, len);
	at(h->state).store(REC_COMMITTED, COMMIT_ORDER);
	return true;
}

bool ring::put_note(const struct timespec& now)
{
	if (!hdr_)
		return false;
	std::lock_guard<futex_mutex> guard(reserve_);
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


} // namespace zlog
