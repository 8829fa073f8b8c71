// Cost of the log's writer thread per record: a burst of records is put into the shared-memory
// buffer while the writer gathers (made endless here), then zlog_drain has it write them, in
// batches of up to 64 KiB, each with one write(2). Timed is the drain; writer_cpu_ns is the
// writer thread's own time on a CPU per record (its schedstat), without the wake-up latency.
// 109 records is what a vehicle driven at 100 commands a second gathers in a second of
// drive records between two writes (ten records a command); 5000 is a long burst.
#include "bench_support.h"

#include <zlog.h>

#include <benchmark/benchmark.h>
#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string s_home;
zlog_category_t* s_cat = nullptr;

void log_info(const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	vzlog(s_cat, __FILE__, sizeof __FILE__ - 1, __func__, sizeof __func__ - 1, __LINE__, ZLOG_LEVEL_INFO, format,
	      ap);
	va_end(ap);
}

// Nanoseconds the writer thread has run so far, -1 when it cannot be found.
long long writer_cpu_ns()
{
	DIR* d = opendir("/proc/self/task");
	long long ns = -1;
	while (struct dirent* e = d ? readdir(d) : nullptr) {
		const std::string task = std::string("/proc/self/task/") + e->d_name;
		std::string comm;
		std::ifstream(task + "/comm") >> comm;
		if (comm == "zlog-writer") {
			std::ifstream(task + "/schedstat") >> ns;
			break;
		}
	}
	if (d)
		closedir(d);
	return ns;
}

void writer_burst(benchmark::State& state)
{
	const int records = static_cast<int>(state.range(0));
	const std::string log = s_home + "/log/writer.log";
	const long long cpu_start = writer_cpu_ns();
	int count = 0;
	for (auto _ : state) {
		state.PauseTiming();
		if (truncate(log.c_str(), 0) != 0) // the file stays small; it is opened for appending
			state.SkipWithError("truncate failed");
		for (int i = 0; i < records; i++)
			log_info("心跳发送成功 topic=%s count=%d", "dev2app/01010000000001", count++);
		state.ResumeTiming();
		if (zlog_drain(10000) != 0)
			state.SkipWithError("drain timed out");
	}
	const long long cpu_end = writer_cpu_ns();
	const double n = static_cast<double>(state.iterations()) * records;
	state.SetItemsProcessed(static_cast<int64_t>(n));
	if (cpu_start >= 0 && cpu_end >= 0)
		state.counters["writer_cpu_ns"] = static_cast<double>(cpu_end - cpu_start) / n;
}
BENCHMARK(writer_burst)->Arg(109)->Arg(5000);

} // namespace

int main(int argc, char** argv)
{
	s_home = benchsupport::temp_dir("vehicled-log-writer-bench");
	mkdir((s_home + "/log").c_str(), 0755);
	const std::string conf = s_home + "/zlog.conf";
	benchsupport::write_text(conf, "[formats]\nf = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.* \"" +
					       s_home + "/log/writer.log\", 30D; f\n");
	zlog_set_buffer(s_home.c_str(), 4 * 1024 * 1024);
	zlog_set_gather_ms_for_test(1000 * 1000 * 1000);
	if (zlog_init(conf.c_str()) != 0)
		return 1;
	s_cat = zlog_get_category("my_log");

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	zlog_fini();
	nftw(s_home.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
	     FTW_DEPTH | FTW_PHYS);
	return 0;
}
