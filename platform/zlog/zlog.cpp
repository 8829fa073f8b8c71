// The library's state and its four calls: the open configuration with its outputs, the
// categories handed out (kept for the life of the process, so that a handle never dangles),
// and vzlog, which formats a record in the calling thread's buffer and copies it into the
// output's shared-memory buffer for the writer thread (or, unbuffered, writes it).
#include "zlog_internal.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>

namespace {

// One rule as a category sees it.
struct binding {
	zlog::level_selector levels;
	const zlog::format* fmt;
	zlog::file_output* out;
	zlog::buffered_output* buf; // its shared-memory buffer, null when written directly
};

} // namespace

struct zlog_category_s {
	std::string name;
	std::vector<binding> bindings; // empty while the library is closed
};

namespace zlog {

namespace {

struct library {
	conf c;
	std::vector<std::unique_ptr<file_output>> outputs;
	std::vector<std::pair<const rule*, file_output*>> rules;
	uint64_t generation = 0;
	std::vector<std::unique_ptr<buffered_output>> buffered; // one per buffered output
	std::unique_ptr<writer> w;                              // their writer, null when none
	bool inherited = false; // in a child forked from the process that opened it: no writer

	buffered_output* buffered_for(const file_output* out) const
	{
		for (const auto& b : buffered) {
			if (b->out == out)
				return b.get();
		}
		return nullptr;
	}
};

// Readers are the records; zlog_init, zlog_get_category and zlog_fini write. Writers go
// first, so that a steady stream of records cannot hold off zlog_fini. Constant-initialised
// and without a destructor, so records logged while the process exits still find it.
constinit futex_rwlock s_lock;
library* s_lib = nullptr; // the open configuration, null while closed
// Every category handed out, by name; never freed.
std::map<std::string, zlog_category_t*>* const s_categories = new std::map<std::string, zlog_category_t*>;
std::atomic<uint64_t> s_generation{0};
std::atomic<zlog_clock_fn> s_clock{nullptr};
std::atomic<unsigned long long> s_space_limit{0};
// zlog_set_buffer, read by the next zlog_init.
std::mutex s_buffer_lock;
std::string s_buffer_dir;
size_t s_buffer_bytes = 0;

thread_local buffer t_buf; // the calling thread's record buffer

// A thread's gathered records: one text per output, all of one configuration (generation).
constexpr size_t GATHER_MAX = 64 * 1024;	// a larger batch is written first
constexpr size_t GATHER_KEEP = 16 * 1024;	// capacity kept between batches

struct gathered {
	file_output* out;
	std::string text;
};

struct gather_state {
	int depth = 0;			// begin/end nesting; gathering while above 0
	uint64_t generation = 0;	// configuration of the outputs in pending
	size_t bytes = 0;		// gathered, all outputs
	struct timespec first {};	// time of the first gathered record: dates the batch
	std::vector<gathered> pending;
};

thread_local gather_state t_gather;
// A gathering thread put buffered records that have not woken the writer yet: its next flush
// point (a pause, the end of a received message) does, once the burst is whole.
thread_local bool t_wake_pending = false;

class read_guard {
public:
	read_guard() { s_lock.lock_shared(); }
	~read_guard() { s_lock.unlock_shared(); }
};

class write_guard {
public:
	write_guard() { s_lock.lock(); }
	~write_guard() { s_lock.unlock(); }
};

void bind(zlog_category_t* category, const library* lib)
{
	category->bindings.clear();
	if (!lib)
		return;
	for (const auto& [r, out] : lib->rules) {
		if (r->category == "*" || r->category == category->name)
			category->bindings.push_back(binding{r->levels, r->fmt, out, lib->buffered_for(out)});
	}
}

bool open_outputs(library* lib, const char* confpath)
{
	for (const rule& r : lib->c.rules) {
		file_output* out = nullptr;
		for (const auto& o : lib->outputs) {
			if (o->path() == r.path)
				out = o.get();
		}
		if (out && !(out->rot() == r.rot)) {
			report("%s:%d: \"%s\" has another size field in an earlier rule", confpath, r.line, r.path.c_str());
			return false;
		}
		if (!out) {
			long long limit = r.rot.kind == rotation_kind::daily ? lib->c.space_limit : 0;
			lib->outputs.push_back(std::make_unique<file_output>(r.path, r.rot, lib->c.file_perms, limit));
			out = lib->outputs.back().get();
			std::string why;
			if (!out->open_at_start(&why)) {
				report("%s:%d: cannot open \"%s\": %s", confpath, r.line, r.path.c_str(), why.c_str());
				if (lib->c.strict_init)
					return false;
			}
		}
		lib->rules.emplace_back(&r, out);
	}
	return true;
}

// Writes what the thread gathered; lib is the open configuration (null: closed), under the
// library's lock.
void flush_gathered(gather_state& g, const library* lib)
{
	if (g.bytes == 0)
		return;
	const bool current = lib && lib->generation == g.generation;
	for (gathered& p : g.pending) {
		if (current && !p.text.empty())
			p.out->write(p.text.data(), p.text.size(), g.first);
		p.text.clear();
		if (p.text.capacity() > GATHER_KEEP)
			p.text.shrink_to_fit();
	}
	if (!current)
		g.pending.clear();
	g.bytes = 0;
}

void gather_record(gather_state& g, const library* lib, file_output* out, const char* data, size_t len,
		   const struct timespec& now)
{
	if (g.generation != lib->generation) {
		flush_gathered(g, nullptr);	// records of a closed configuration: their files are gone
		g.pending.clear();
		g.generation = lib->generation;
	}
	if (g.bytes > 0 && g.bytes + len > GATHER_MAX)
		flush_gathered(g, lib);
	if (g.bytes == 0)
		g.first = now;
	gathered* slot = nullptr;
	for (gathered& p : g.pending) {
		if (p.out == out)
			slot = &p;
	}
	if (!slot) {
		g.pending.push_back(gathered{out, {}});
		slot = &g.pending.back();
	}
	slot->text.append(data, len);
	g.bytes += len;
}

// Gives each output a buffer in dir, after writing what a former process left in it; an output
// whose buffer cannot be made is written directly, as without buffering. With bytes 0 the
// outputs are written directly, and only what a former process left is written first.
void attach_buffers(library* lib, const std::string& dir, size_t bytes)
{
	for (const auto& o : lib->outputs) {
		auto b = std::make_unique<buffered_output>();
		b->out = o.get();
		for (const auto& [r, out] : lib->rules) {
			if (out == o.get() && !b->note_fmt) {
				b->note_fmt = r->fmt;
				b->note_category = r->category == "*" ? "zlog" : r->category;
			}
		}
		b->generation = lib->generation;
		ring_leftover_report left;
		std::string why;
		bool ok = b->r.open(dir, o->path(), bytes, [&](ring_leftover& lo) { salvage(lo, *b); }, &left, &why);
		if (left.torn > 0)
			report("%zu records of \"%s\" were half made when the last process ended: left out", left.torn,
			       o->path().c_str());
		if (!left.set_aside.empty())
			report("record buffer %s of \"%s\" cannot be trusted (%s): set aside as %s, %zu records read in it "
			       "before that",
			       b->r.file().c_str(), o->path().c_str(), left.distrust.c_str(), left.set_aside.c_str(),
			       left.records);
		if (!ok) {
			if (bytes > 0)
				report("no record buffer for \"%s\" (%s): its records are written directly", o->path().c_str(),
				       why.c_str());
			else
				report("the record buffer an earlier run left for \"%s\" is not taken (%s)", o->path().c_str(),
				       why.c_str());
			continue;
		}
		if (bytes > 0)
			lib->buffered.push_back(std::move(b));
	}
	if (lib->buffered.empty())
		return;
	std::vector<buffered_output*> outs;
	for (const auto& b : lib->buffered)
		outs.push_back(b.get());
	lib->w = std::make_unique<writer>(std::move(outs));
	if (!lib->w->start()) {
		report("cannot start the log writer: records are written directly");
		lib->w.reset();
		for (auto& b : lib->buffered)
			b->r.close(true);
		lib->buffered.clear();
	}
}

// A child forked without exec has no writer: what it logs is written directly.
void forked_child()
{
	if (s_lib && s_lib->w)
		s_lib->inherited = true;
}

// At exit, whatever way the process ends normally: the records made so far go out first.
void drain_at_exit()
{
	zlog_drain(ZLOG_CLOSE_WAIT_MS);
}

} // namespace

struct timespec clock_now()
{
	struct timespec now;
	zlog_clock_fn clock = s_clock.load(std::memory_order_relaxed);
	if (clock)
		clock(&now);
	else
		clock_gettime(CLOCK_REALTIME, &now);
	return now;
}

} // namespace zlog

using namespace zlog;

int zlog_init(const char* confpath)
{
	{
		read_guard guard;
		if (s_lib) {
			report("already initialised, zlog_init(%s) ignored", confpath ? confpath : "NULL");
			return -1;
		}
	}
	auto lib = std::make_unique<library>();
	if (!conf_load(confpath, &lib->c))
		return -1;
	unsigned long long limit = s_space_limit.load(std::memory_order_relaxed);
	lib->c.space_limit = limit > LLONG_MAX ? LLONG_MAX : static_cast<long long>(limit);
	if (!open_outputs(lib.get(), confpath))
		return -1;
	lib->generation = s_generation.fetch_add(1, std::memory_order_relaxed) + 1;
	std::string buffer_dir;
	size_t buffer_bytes;
	{
		std::lock_guard<std::mutex> g(s_buffer_lock);
		buffer_dir = s_buffer_dir;
		buffer_bytes = s_buffer_bytes;
	}
	if (buffer_bytes > 0) {
		static std::once_flag s_hooks;
		std::call_once(s_hooks, [] {
			pthread_atfork(nullptr, nullptr, forked_child);
			atexit(drain_at_exit);
		});
	}
	if (!buffer_dir.empty())
		attach_buffers(lib.get(), buffer_dir, buffer_bytes);

	write_guard guard;
	if (s_lib) {
		report("already initialised, zlog_init(%s) ignored", confpath);
		return -1;
	}
	s_lib = lib.release();
	for (auto& [name, category] : *s_categories)
		bind(category, s_lib);
	return 0;
}

zlog_category_t* zlog_get_category(const char* cname)
{
	if (!cname)
		return nullptr;
	write_guard guard;
	if (!s_lib)
		return nullptr;
	zlog_category_t*& category = (*s_categories)[cname];
	if (!category) {
		category = new zlog_category_s;
		category->name = cname;
	}
	bind(category, s_lib);
	return category;
}

int zlog_category_rules(const zlog_category_t* category)
{
	if (!category)
		return 0;
	read_guard guard;
	return static_cast<int>(category->bindings.size());
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func,
	   size_t funclen, long line, int level, const char* format, va_list args)
{
	if (!category || !format)
		return;
	read_guard guard;
	const library* lib = s_lib;
	if (!lib)
		return;
	bool wanted = false;
	for (const binding& b : category->bindings)
		wanted = wanted || b.levels.matches(level);
	if (!wanted)
		return;

	va_list ap;
	va_copy(ap, args);
	record r{category->name.data(), category->name.size(), file ? file : "", file ? filelen : 0,
		 func ? func : "", func ? funclen : 0, line, level, format, &ap, clock_now()};
	for (const binding& b : category->bindings) {
		if (!b.levels.matches(level))
			continue;
		const bool buffered = b.buf && !lib->inherited;
		// A buffered record is also cut to what its buffer can ever hold.
		t_buf.start(lib->c.buffer_min, buffered ? std::min(lib->c.buffer_max, b.buf->r.max_record()) : lib->c.buffer_max);
		format_render(*b.fmt, r, lib->generation, &t_buf);
		t_buf.finish(b.fmt->ends_with_newline);
		if (t_buf.size() == 0)
			continue;
		if (buffered) {
			// Copied in, never waiting for the file; a full buffer drops it.
			const bool kept = b.buf->r.put(t_buf.data(), t_buf.size(), r.now, level, lib->w->writing_since_ns());
			const bool urgent = kept && level >= ZLOG_LEVEL_ERROR;
			const bool filling = !kept || b.buf->r.used() >= b.buf->r.capacity() / 2;
			if (t_gather.depth > 0 && !urgent && !filling)
				t_wake_pending = true;
			else
				lib->w->notify(urgent, filling);
		} else if (t_gather.depth > 0)
			gather_record(t_gather, lib, b.out, t_buf.data(), t_buf.size(), r.now);
		else
			b.out->write(t_buf.data(), t_buf.size(), r.now);
	}
	va_end(ap);
	t_buf.shrink(lib->c.buffer_min);
	// An error must not wait: it goes out now, after what this thread gathered before it.
	if (t_gather.depth > 0 && level >= ZLOG_LEVEL_ERROR)
		flush_gathered(t_gather, lib);
}

void zlog_gather_begin(void)
{
	t_gather.depth++;
}

void zlog_gather_end(void)
{
	if (t_gather.depth == 0)
		return;
	if (--t_gather.depth == 0)
		zlog_gather_flush();
}

void zlog_gather_flush(void)
{
	if (t_gather.bytes == 0 && !t_wake_pending)
		return;
	read_guard guard;
	flush_gathered(t_gather, s_lib);
	if (t_wake_pending && s_lib && s_lib->w && !s_lib->inherited)
		s_lib->w->notify(false, false);
	t_wake_pending = false;
}

void zlog_fini(void)
{
	write_guard guard;
	flush_gathered(t_gather, s_lib);
	for (auto& [name, category] : *s_categories)
		bind(category, nullptr);
	library* lib = s_lib;
	s_lib = nullptr;
	if (!lib)
		return;
	if (lib->inherited)
		return; // its writer is the parent's: leave the parent's state alone
	if (lib->w) {
		const bool drained = lib->w->drain(ZLOG_CLOSE_WAIT_MS);
		if (!lib->w->stop(drained ? ZLOG_CLOSE_WAIT_MS : 0)) {
			// Stuck in a write: the thread keeps its outputs; the buffers keep what it has
			// not written for the next start.
			report("the log file does not take writes: its last records are left for the next start");
			return;
		}
		for (auto& b : lib->buffered)
			b->r.close(b->r.used() == 0);
	}
	delete lib;
}

int zlog_drain(int timeout_ms)
{
	read_guard guard;
	if (!s_lib || !s_lib->w || s_lib->inherited)
		return 0;
	return s_lib->w->drain(timeout_ms < 0 ? 0 : timeout_ms) ? 0 : -1;
}

void zlog_set_buffer(const char* dir, size_t bytes)
{
	std::lock_guard<std::mutex> g(s_buffer_lock);
	// A directory with 0 bytes: no buffer, but what an earlier run left there is written.
	s_buffer_dir = dir ? dir : "";
	s_buffer_bytes = dir && *dir ? bytes : 0;
}

void zlog_set_clock_for_test(zlog_clock_fn clock)
{
	s_clock.store(clock, std::memory_order_relaxed);
}

void zlog_set_space_limit(unsigned long long bytes)
{
	s_space_limit.store(bytes, std::memory_order_relaxed);
}
