// The library's writer thread and its batches: the only writer of the buffered log files. It
// sleeps on a futex until a maker commits a record, lets records gather for GATHER_MS (unless
// an error, a drain, closing or a half-full buffer hurries it, or nothing was written for a
// quarter of that, when the burst that woke it is whole already), then writes them many to a
// write(2), whole and in the order they were reserved, and frees their space only once the
// write has returned, so that a kill during a stalled write loses nothing.
#include "zlog_internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace zlog {

namespace {

std::atomic<int> s_gather_ms{writer::GATHER_MS}; // the test seams of zlog.h
std::atomic<void (*)(void)> s_written_hook{nullptr};

// Between a batch's write and the release of its space: the test seam's hook, if any.
void written()
{
	if (void (*hook)(void) = s_written_hook.load(std::memory_order_relaxed))
		hook();
}

int64_t mono_ns()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ns_of(const struct timespec& t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The writer's own line in the output's format, at warn level.
void render_line(buffered_output& b, const struct timespec& now, buffer* buf, const char* fmt, ...)
	__attribute__((format(printf, 4, 5)));
void render_line(buffered_output& b, const struct timespec& now, buffer* buf, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	record r{b.note_category.data(), b.note_category.size(), "", 0, "", 0, 0, ZLOG_LEVEL_WARN, fmt, &ap, now};
	buf->start(256, 4096);
	format_render(*b.note_fmt, r, b.generation, buf);
	buf->finish(b.note_fmt->ends_with_newline);
	va_end(ap);
}

} // namespace

const char* batch::render_note(const ring_record& rec, size_t* len)
{
	drop_note note;
	memcpy(&note, rec.data, sizeof note);
	// Both times are at most 2^63 ns (a salvaged note is checked only that far): no overflow.
	const int64_t now_ns = ns_of(rec.now);
	const int64_t stalled = note.since_ns >= 0 && now_ns > note.since_ns ? now_ns - note.since_ns : 0;
	render_line(b_, rec.now, &note_, "log: %llu records dropped while the log file did not take writes for %.1f s",
		    static_cast<unsigned long long>(note.count), stalled / 1e9);
	*len = note_.size();
	return note_.data();
}

void batch::grow(size_t n)
{
	if (n <= cap_)
		return;
	const size_t cap = std::max({n, 2 * cap_, size_t{4096}});
	std::unique_ptr<char[]> text(new char[cap]);
	if (size_ > 0)
		memcpy(text.get(), text_.get(), size_);
	text_ = std::move(text);
	cap_ = cap;
}

bool batch::add_first_or_note(const ring_record& rec)
{
	size_t len = 0;
	const char* data = render(rec, &len);
	if (len == 0)
		return true;
	if (size_ == 0) {
		first_ = rec.now;
		day_end_ = day_end_after(rec.now.tv_sec);
		// The first record goes in whatever its size; the others up to the smaller bound.
		const long long room = b_.out->room();
		limit_ = room <= 0 ? 0 : static_cast<size_t>(std::min<long long>(room, BATCH_MAX));
	} else if (size_ + len > limit_ || rec.now.tv_sec >= day_end_) {
		return false;
	}
	append(data, len);
	return true;
}

void batch::flush(std::atomic<int64_t>* writing_since_ns, const std::function<void(int64_t, uint64_t)>& before_write)
{
	if (size_ == 0)
		return;
	if (writing_since_ns)
		writing_since_ns->store(ns_of(clock_now()), std::memory_order_relaxed);
	b_.out->write(text_.get(), size_, first_, before_write);
	if (writing_since_ns)
		writing_since_ns->store(0, std::memory_order_relaxed);
	size_ = 0;
	if (cap_ > 4 * BATCH_MAX) {
		text_.reset();
		cap_ = 0;
	}
}

namespace {

// Writes the records of src (the live ring, or what a former process left) from its tail, a
// batch at a time, up to the first record still being made (skip_torn: past the ones half
// made, which a former process left for good). Before each write the ring keeps where in the
// file the batch starts (so that a start after a kill at any instant knows what of it is
// there), and freed(end) frees the batch once its write has returned. The position reached.
template <class Source, class Freed>
uint64_t write_batches(Source& src, buffered_output& b, bool skip_torn, std::atomic<int64_t>* writing_since_ns,
		       Freed freed)
{
	batch bt(b);
	uint64_t pos = src.tail();
	// Room for what the buffer holds, at once: grown record by record, a second of gathered
	// records was copied over again some ten times.
	bt.reserve(src.head() - pos);
	auto write_and_free = [&](uint64_t end) {
		if (!bt.empty()) {
			bt.flush(writing_since_ns,
				 [&](int64_t file_at, uint64_t file_ino) { src.writing(end, file_at, file_ino); });
			written();
		}
		if (end != src.tail())
			freed(end);
	};
	for (;;) {
		ring_record rec;
		int got = src.record_at(pos, &rec);
		if (got < 0) {
			// Only a fault of this process can get here: what follows cannot be found.
			report("record buffer %s is damaged: %llu bytes of records skipped", b.r.file().c_str(),
			       static_cast<unsigned long long>(src.head() - pos));
			pos = src.head();
			break;
		}
		if (got == 0 && !(skip_torn && rec.state == REC_WRITING && rec.next > pos))
			break;
		if (got == 1 && rec.state != REC_PAD && !bt.add(rec)) {
			write_and_free(pos);
			bt.add(rec);
		}
		pos = rec.next;
	}
	write_and_free(pos);
	return pos;
}

} // namespace

void salvage(ring_leftover& lo, buffered_output& b)
{
	// The batch a former process was writing when it ended: what of it the file holds already
	// stays, the rest follows it.
	uint64_t end = 0;
	int64_t file_at = 0;
	uint64_t file_ino = 0;
	if (lo.in_flight(&end, &file_at, &file_ino)) {
		batch bt(b);
		std::string text;
		struct timespec first {};
		for (uint64_t pos = lo.tail(); pos < end;) {
			ring_record rec;
			int got = lo.record_at(pos, &rec);
			if (got < 0)
				break; // checked before: cannot happen
			size_t len = 0;
			const char* data = got == 1 && rec.state != REC_PAD ? bt.render(rec, &len) : nullptr;
			if (len > 0 && text.empty())
				first = rec.now;
			text.append(data ? data : "", len);
			pos = rec.next;
		}
		long long size = 0;
		uint64_t ino = 0;
		size_t done = 0;
		if (b.out->current(&size, &ino) && ino == file_ino && size >= file_at)
			done = static_cast<size_t>(std::min<long long>(size - file_at, static_cast<long long>(text.size())));
		if (done < text.size()) {
			b.out->write(text.data() + done, text.size() - done, first, [&](int64_t at, uint64_t in) {
				lo.writing(end, at - static_cast<int64_t>(done), in);
			});
			written();
		}
		lo.release(end);
	}
	write_batches(lo, b, true, nullptr, [&](uint64_t pos) { lo.release(pos); });
}

writer::writer(std::vector<buffered_output*> outs) : outs_(std::move(outs))
{
}

writer::~writer()
{
	if (started_)
		stop(0);
}

bool writer::start()
{
	// The writer takes no signal: whatever the process does with them stays with its own
	// threads.
	sigset_t all;
	sigset_t old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int rc = pthread_create(
		&thread_, nullptr,
		[](void* self) -> void* {
			static_cast<writer*>(self)->run();
			return nullptr;
		},
		this);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (rc != 0)
		return false;
	pthread_setname_np(thread_, "zlog-writer");
	started_ = true;
	return true;
}

bool writer::committed_pending() const
{
	for (const buffered_output* b : outs_) {
		uint64_t pos = b->r.tail();
		for (;;) {
			ring_record rec;
			if (b->r.record_at(pos, &rec) != 1)
				break;
			if (rec.state != REC_PAD)
				return true;
			pos = rec.next;
		}
	}
	return false;
}

bool writer::filling() const
{
	for (const buffered_output* b : outs_) {
		if (b->r.used() >= b->r.capacity() / 2)
			return true;
	}
	return false;
}

// Writes every committed record of every output.
void writer::write_available()
{
	for (buffered_output* b : outs_) {
		// Once space is freed, the note of records dropped meanwhile goes in and out too.
		while (write_output(b) && b->r.put_note(clock_now())) {
		}
	}
}

// Writes the committed records of one output; true when any space was freed.
bool writer::write_output(buffered_output* b)
{
	const uint64_t start = b->r.tail();
	const uint64_t reached = write_batches(b->r, *b, false, &writing_since_ns_, [&](uint64_t pos) {
		b->r.release(pos);
		written_.fetch_add(1, std::memory_order_seq_cst);
		if (drain_waiters_.load(std::memory_order_seq_cst) > 0)
			futex_wake(&written_, INT_MAX);
	});
	return reached != start;
}

void writer::run()
{
	auto hurried = [this] {
		return urgent_.load(std::memory_order_seq_cst) || drains_.load(std::memory_order_seq_cst) > 0 ||
		       stop_.load(std::memory_order_seq_cst) || filling();
	};
	int64_t last_write = mono_ns();
	for (;;) {
		// Asleep until a maker commits a record; the mode says so to the makers, and the
		// check after it catches a record committed before they could see it.
		uint32_t seen = wake_.load(std::memory_order_seq_cst);
		mode_.store(IDLE, std::memory_order_seq_cst);
		if (!committed_pending() && !stop_.load(std::memory_order_seq_cst))
			futex_wait(&wake_, seen, -1);
		mode_.store(BUSY, std::memory_order_seq_cst);
		// Let the rest of the burst come, so that it goes out in one write; after a quiet
		// spell (an idle vehicle's heartbeat, the tank's status bursts) the burst is whole by
		// the time this thread runs, since its makers gather it and wake this thread once at
		// its end, and waiting would only cost a second wake-up. Only records that come
		// thick, soon after the last write, are gathered: two wake-ups a gathering, whatever
		// the rate.
		const int gather_ms = s_gather_ms.load(std::memory_order_relaxed);
		const bool quiet = mono_ns() - last_write > int64_t{gather_ms} * 1000000 / QUIET_DIVISOR;
		if (!quiet && !hurried()) {
			seen = wake_.load(std::memory_order_seq_cst);
			mode_.store(GATHERING, std::memory_order_seq_cst);
			if (!hurried())
				futex_wait(&wake_, seen, gather_ms);
			mode_.store(BUSY, std::memory_order_seq_cst);
		}
		urgent_.store(false, std::memory_order_seq_cst);
		write_available();
		last_write = mono_ns();
		if (stop_.load(std::memory_order_seq_cst))
			break;
	}
	ended_.store(true, std::memory_order_seq_cst);
	written_.fetch_add(1, std::memory_order_seq_cst);
	futex_wake(&written_, INT_MAX);
}

void writer::kick()
{
	commit_fence(); // as in notify
	int m = mode_.load(std::memory_order_seq_cst);
	if (m != BUSY && mode_.compare_exchange_strong(m, BUSY, std::memory_order_seq_cst)) {
		wake_.fetch_add(1, std::memory_order_seq_cst);
		futex_wake(&wake_, 1);
	}
}

void writer::notify(bool urgent, bool filling)
{
	// The records committed before this call are seen by a writer that reads its mode after
	// the maker's read below: the writer stores IDLE and then looks for committed records,
	// the maker commits and then reads the mode; this fence keeps the maker's two in order.
	commit_fence();
	if (urgent)
		urgent_.store(true, std::memory_order_seq_cst);
	int m = mode_.load(std::memory_order_seq_cst);
	if (m == BUSY || (m == GATHERING && !urgent && !filling))
		return;
	if (mode_.compare_exchange_strong(m, BUSY, std::memory_order_seq_cst)) {
		wake_.fetch_add(1, std::memory_order_seq_cst);
		futex_wake(&wake_, 1);
	}
}

bool writer::await_written(int timeout_ms, const std::function<bool()>& done)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		// Read before the check: a write that lands after it changes the word, and the
		// wait returns at once.
		uint32_t seen = written_.load(std::memory_order_seq_cst);
		if (done())
			return true;
		if (ended_.load(std::memory_order_seq_cst))
			return false;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		futex_wait(&written_, seen, static_cast<int>(left.count()));
	}
}

bool writer::drain(int timeout_ms)
{
	std::vector<uint64_t> target;
	target.reserve(outs_.size());
	for (const buffered_output* b : outs_)
		target.push_back(b->r.head());
	auto done = [&] {
		for (size_t i = 0; i < outs_.size(); i++) {
			if (outs_[i]->r.tail() < target[i])
				return false;
		}
		return true;
	};
	if (done())
		return true;
	drains_.fetch_add(1, std::memory_order_seq_cst);
	drain_waiters_.fetch_add(1, std::memory_order_seq_cst);
	kick();
	const bool ok = await_written(timeout_ms, done);
	drain_waiters_.fetch_sub(1, std::memory_order_seq_cst);
	drains_.fetch_sub(1, std::memory_order_seq_cst);
	return ok;
}

bool writer::stop(int timeout_ms)
{
	if (!started_)
		return true;
	stop_.store(true, std::memory_order_seq_cst);
	drain_waiters_.fetch_add(1, std::memory_order_seq_cst);
	kick();
	await_written(timeout_ms, [this] { return ended_.load(std::memory_order_seq_cst); });
	drain_waiters_.fetch_sub(1, std::memory_order_seq_cst);
	started_ = false;
	if (ended_.load(std::memory_order_seq_cst)) {
		pthread_join(thread_, nullptr);
		return true;
	}
	pthread_detach(thread_);
	return false;
}

} // namespace zlog

void zlog_set_written_hook_for_test(void (*hook)(void))
{
	zlog::s_written_hook.store(hook, std::memory_order_relaxed);
}

void zlog_set_gather_ms_for_test(int ms)
{
	zlog::s_gather_ms.store(ms < 0 ? zlog::writer::GATHER_MS : ms, std::memory_order_relaxed);
}
