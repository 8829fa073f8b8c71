// Cost of one log record through the front-end: my_zlog_info into the shipped configuration
// (millisecond time stamps) in a temporary data directory, its record copied into the log's
// shared-memory buffer (kept in that directory) for the writer thread; run with
// VEHICLED_LOG_BUFFER_KB=0 for the cost of writing each record directly. Back to back the
// writer may fall behind and the newest records are dropped (the log then says how many). The
// bare write(2) of a line of the same length is the floor of a direct write.
#include "core/settings.h"
#include "logger/mylog.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace {

std::string s_home;

void log_info(benchmark::State& state)
{
	int count = 0;
	for (auto _ : state)
		my_zlog_info("心跳发送成功 topic=%s count=%d", "dev2app/01010000000001", count++);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_info);
BENCHMARK(log_info)->Threads(4)->UseRealTime();

void bare_write(benchmark::State& state)
{
	std::string path = s_home + "/log/bare.log";
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	const char line[] = "2026-12-21 09:00:00.123 [INFO] 心跳发送成功 topic=dev2app/01010000000001 count=12345\n";
	for (auto _ : state) {
		if (write(fd, line, sizeof line - 1) < 0)
			state.SkipWithError("write failed");
	}
	close(fd);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bare_write);

} // namespace

int main(int argc, char** argv)
{
	char templ[] = "/tmp/vehicled-log-bench-XXXXXX";
	if (!mkdtemp(templ)) {
		std::perror("mkdtemp");
		return 1;
	}
	s_home = templ;
	setenv("VEHICLED_HOME", templ, 1);
	setenv("VEHICLED_LOG_BUFFER_DIR", templ, 1);
	settings_reload();
	if (mylog_init() != 0)
		return 1;

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	my_log_close();
	nftw(templ, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
	     FTW_DEPTH | FTW_PHYS);
	return 0;
}
