// Fuzz target: the logging library's configuration reader (zlog.conf) and, when a file is
// accepted, each of its formats rendering one record. Only the reader runs: no output file
// named by the input is ever opened.
#include "fuzz_support.h"

#include "zlog_internal.h"

#include <cstdarg>
#include <string>

namespace {

std::string s_path;
uint64_t s_generation = 0;

void render(const zlog::format& f, int level, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	zlog::record r{};
	r.category = "my_cat";
	r.category_len = 6;
	r.file = "modules/core/threads.cpp";
	r.file_len = 24;
	r.func = "thread_mqtt_beat";
	r.func_len = 16;
	r.line = 42;
	r.level = level;
	r.format = fmt;
	r.args = &args;
	r.now = timespec{1700000000, 123456789};
	zlog::buffer buf;
	buf.start(64, 4096);
	zlog::format_render(f, r, s_generation, &buf);
	buf.finish(f.ends_with_newline);
	va_end(args);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	s_path = fuzzsupport::fuzz_setup() + "/zlog.conf";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	fuzzsupport::put_file(s_path, std::string(reinterpret_cast<const char*>(data), size));
	zlog::conf c;
	if (!zlog::conf_load(s_path.c_str(), &c))
		return 0;
	s_generation++;
	for (const auto& f : c.formats)
		render(*f, 40, "token_time: %s %d", "1700000000", 7);
	for (const zlog::rule& r : c.rules)
		if (r.fmt)
			render(*r.fmt, r.levels.level, "%s", "心跳");
	return 0;
}
