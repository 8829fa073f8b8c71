// The library's state and its four calls: the open configuration with its outputs, the
// categories handed out (kept for the life of the process, so that a handle never dangles),
// and vzlog, which formats a record in the calling thread's buffer and writes it.
#include "zlog_internal.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <pthread.h>

namespace {

// One rule as a category sees it.
struct binding {
	zlog::level_selector levels;
	const zlog::format* fmt;
	zlog::file_output* out;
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
};

// Readers are the records; zlog_init, zlog_get_category and zlog_fini write. Writers go
// first, so that a steady stream of records cannot hold off zlog_fini. A plain pthread lock
// has no destructor, so records logged while the process exits still find it.
pthread_rwlock_t s_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
library* s_lib = nullptr; // the open configuration, null while closed
// Every category handed out, by name; never freed.
std::map<std::string, zlog_category_t*>* const s_categories = new std::map<std::string, zlog_category_t*>;
std::atomic<uint64_t> s_generation{0};
std::atomic<zlog_clock_fn> s_clock{nullptr};
std::atomic<unsigned long long> s_space_limit{0};

thread_local buffer t_buf; // the calling thread's record buffer

class read_guard {
public:
	read_guard() { pthread_rwlock_rdlock(&s_lock); }
	~read_guard() { pthread_rwlock_unlock(&s_lock); }
};

class write_guard {
public:
	write_guard() { pthread_rwlock_wrlock(&s_lock); }
	~write_guard() { pthread_rwlock_unlock(&s_lock); }
};

void bind(zlog_category_t* category, const library* lib)
{
	category->bindings.clear();
	if (!lib)
		return;
	for (const auto& [r, out] : lib->rules) {
		if (r->category == "*" || r->category == category->name)
			category->bindings.push_back(binding{r->levels, r->fmt, out});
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
		t_buf.start(lib->c.buffer_min, lib->c.buffer_max);
		format_render(*b.fmt, r, lib->generation, &t_buf);
		t_buf.finish(b.fmt->ends_with_newline);
		if (t_buf.size() > 0)
			b.out->write(t_buf.data(), t_buf.size(), r.now);
	}
	va_end(ap);
	t_buf.shrink(lib->c.buffer_min);
}

void zlog_fini(void)
{
	write_guard guard;
	for (auto& [name, category] : *s_categories)
		bind(category, nullptr);
	delete s_lib;
	s_lib = nullptr;
}

void zlog_set_clock_for_test(zlog_clock_fn clock)
{
	s_clock.store(clock, std::memory_order_relaxed);
}

void zlog_set_space_limit(unsigned long long bytes)
{
	s_space_limit.store(bytes, std::memory_order_relaxed);
}
