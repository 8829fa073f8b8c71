// Idle cost of the media threads and the audio player's reaction time.
//
// Runs the audio player (worker 5) and the camera thread (worker 2, with its browser open)
// in this process against the simulated tools of sim/bin, then prints:
//   - the processor time of the whole process over 20 s of idling, from /proc/self/stat,
//     as a share of one core (target: under 0.2 %);
//   - the latency from a play request (audioplay_mqtt_receive with status 0) to the start
//     of the player's command, seen as the moment the command writes to a FIFO
//     (target: under 5 ms).
// Nothing here touches the real system: sudo is a stand-in script that only writes to the
// FIFO, su and chromium-browser are the simulation's. The browser is ended by its pid.
#include "core/settings.h"
#include "app/threads.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "media/audio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::string make_dir(const char* prefix)
{
	std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data())) {
		std::perror("mkdtemp");
		std::exit(1);
	}
	return buf.data();
}

// utime + stime of this process in clock ticks (fields 14 and 15 of /proc/self/stat).
long long process_ticks()
{
	std::ifstream in("/proc/self/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::size_t paren = stat.rfind(')');
	if (paren == std::string::npos)
		return -1;
	unsigned long long utime = 0, stime = 0;
	// After ")": state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
	if (std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
			&utime, &stime) != 2)
		return -1;
	return static_cast<long long>(utime + stime);
}

// Time on a processor of all threads of this process in ns (first field of each thread's
// /proc/self/task/<tid>/schedstat): finer than the clock ticks.
long long process_run_ns()
{
	long long total = 0;
	DIR* dir = opendir("/proc/self/task");
	if (!dir)
		return -1;
	while (struct dirent* e = readdir(dir)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
		long long ns = 0;
		if (in >> ns)
			total += ns;
	}
	closedir(dir);
	return total;
}

void request_play()
{
	cJSON* body = cJSON_CreateObject();
	cJSON_AddStringToObject(body, "audioLink", "http://sim/clip.mp3");
	cJSON_AddStringToObject(body, "key", "bench");
	cJSON_AddNumberToObject(body, "status", 0);
	audioplay_mqtt_receive(body);
	cJSON_Delete(body);
}

void remove_tree(const std::string& dir)
{
	nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
	     FTW_DEPTH | FTW_PHYS);
}

pid_t browser_pid(const std::string& state)
{
	std::ifstream in(state + "/browser.pid");
	long pid = 0;
	in >> pid;
	return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

} // namespace

int main()
{
	const int idle_seconds = std::getenv("MEDIA_IDLE_SECONDS") ? std::atoi(std::getenv("MEDIA_IDLE_SECONDS")) : 20;
	const std::string home = make_dir("vehicled-bench-home");
	const std::string state = make_dir("vehicled-bench-sim");
	const std::string bin = make_dir("vehicled-bench-bin");
	const std::string fifo = bin + "/started";
	if (mkfifo(fifo.c_str(), 0600) != 0) {
		std::perror("mkfifo");
		return 1;
	}
	{
		std::ofstream sudo(bin + "/sudo");
		sudo << "#!/bin/sh\n# Stand-in for \"sudo ffplay ...\": marks the start and plays nothing.\n"
		     << "printf x > \"" << fifo << "\"\n";
	}
	chmod((bin + "/sudo").c_str(), 0755);
	const char* path = std::getenv("PATH");
	setenv("PATH", (bin + ":" + VEHICLED_SOURCE_DIR + "/sim/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
	setenv("VEHICLED_HOME", home.c_str(), 1);
	setenv("VEHICLED_SIM_DIR", state.c_str(), 1);
	settings_reload();
	if (mylog_init() != 0) {
		std::fprintf(stderr, "log set-up failed\n");
		return 1;
	}
	std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", "SM010100000001");

	g_webrtc_index.store(1);
	std::thread(thread_open_browser, nullptr).detach();
	std::thread(thread_play_mp3, nullptr).detach();
	for (int i = 0; i < 50 && browser_pid(state) < 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	std::this_thread::sleep_for(std::chrono::seconds(1));

	const long hz = sysconf(_SC_CLK_TCK);
	long long before = process_ticks();
	long long before_ns = process_run_ns();
	auto t0 = clock_type::now();
	std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
	long long used = process_ticks() - before;
	long long used_ns = process_run_ns() - before_ns;
	double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
	double share = 100.0 * (static_cast<double>(used) / static_cast<double>(hz)) / wall;
	std::printf("idle: %.1f s with the player and the camera thread (browser %s): %lld ticks of %ld Hz, "
		    "%.3f %% of one core\n",
		    wall, browser_pid(state) > 0 ? "open" : "NOT open", used, hz, share);
	std::printf("idle: %.3f ms on a processor over all threads (schedstat), %.4f %% of one core\n",
		    static_cast<double>(used_ns) / 1e6, 100.0 * static_cast<double>(used_ns) / 1e9 / wall);

	std::vector<double> latencies, receiver;
	for (int i = 0; i < 50; i++) {
		auto start = clock_type::now();
		request_play();
		receiver.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
		int fd = open(fifo.c_str(), O_RDONLY);
		char c;
		while (fd >= 0 && read(fd, &c, 1) < 0 && errno == EINTR) {
		}
		auto seen = clock_type::now();
		if (fd >= 0)
			close(fd);
		latencies.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
		// The report follows the end of the command; wait for the player to be idle again.
		while (audio_status.load() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	std::sort(latencies.begin(), latencies.end());
	std::sort(receiver.begin(), receiver.end());
	std::printf("receiver (parse, store, log, wake): median %.3f ms, max %.3f ms\n", receiver[receiver.size() / 2],
		    receiver.back());
	std::printf("play request to player start (%zu requests): median %.2f ms, p90 %.2f ms, max %.2f ms\n",
		    latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10],
		    latencies.back());

	g_webrtc_index.store(0);
	if (pid_t pid = browser_pid(state); pid > 0)
		kill(pid, SIGTERM);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	my_log_close();
	std::fflush(stdout);
	for (const std::string& dir : {home, state, bin})
		remove_tree(dir);
	_exit(0);
}
