// Helpers for the whole-process benchmarks: a private mosquitto on a free loopback port, the
// built vehicled in a temporary home with the fake tools of sim/bin first on PATH, and CPU time
// and peak memory read from /proc. Header-only; each benchmark is a plain main().
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace benchsupport {

inline std::string temp_dir_in(const char* parent, const char* prefix)
{
	std::string templ = std::string(parent) + "/" + prefix + "-XXXXXX";
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		std::abort();
	return buf.data();
}

inline std::string temp_dir(const char* prefix)
{
	std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		std::abort();
	chmod(buf.data(), 0755);
	return buf.data();
}

inline void write_text(const std::string& path, const std::string& text)
{
	std::ofstream(path) << text;
	chmod(path.c_str(), 0644);
}

inline std::string read_text(const std::string& path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

inline int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
	socklen_t len = sizeof addr;
	getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
	close(fd);
	return ntohs(addr.sin_port);
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
		   const std::string& out_path)
{
	std::map<std::string, std::string> merged;
	for (char** e = environ; *e; e++) {
		std::string s = *e;
		auto eq = s.find('=');
		if (eq != std::string::npos)
			merged[s.substr(0, eq)] = s.substr(eq + 1);
	}
	for (const auto& [k, v] : env)
		merged[k] = v;
	std::vector<std::string> env_strings;
	for (const auto& [k, v] : merged)
		env_strings.push_back(k + "=" + v);
	std::vector<char*> envp, args;
	for (auto& s : env_strings)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	std::vector<std::string> argv_copy = argv;
	for (auto& a : argv_copy)
		args.push_back(a.data());
	args.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
	pid_t pid = -1;
	if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&actions);
	return pid;
}

inline void stop(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGKILL);
	int status;
	waitpid(pid, &status, 0);
}

// A broker on a free loopback port that accepts anonymous clients.
struct Broker {
	std::string dir = temp_dir("vehicled-bench-broker");
	int port = free_port();
	pid_t pid = -1;
	Broker()
	{
		write_text(dir + "/mosquitto.conf", "listener " + std::to_string(port) +
			   " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nmax_queued_messages 100000\n");
		pid = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, {}, dir + "/mosquitto.out");
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	~Broker()
	{
		stop(pid);
		std::string cmd = "rm -rf '" + dir + "'";
		if (std::system(cmd.c_str()) != 0) {
		}
	}
};

// The built controller for model (e.g. "0101") in a temporary home against broker.
struct Vehicle {
	std::string dir = temp_dir("vehicled-bench");
	std::string home = dir + "/home";
	std::string shm = temp_dir_in("/dev/shm", "vehicled-bench-log");
	pid_t pid = -1;
	// prepare, when given, runs on the home before the controller starts (a mount over its
	// log directory, say).
	// serial: the identifier's last 8 characters; binary: the controller to run (the log's
	// floor build, say).
	Vehicle(const std::string& model, const Broker& broker, std::map<std::string, std::string> extra = {},
		const std::function<void(const std::string& home)>& prepare = nullptr,
		const std::string& serial = "00000001", const std::string& binary = VEHICLED_BINARY)
	{
		mkdir(home.c_str(), 0755);
		mkdir((dir + "/state").c_str(), 0755);
		mkdir((dir + "/nm").c_str(), 0755);
		write_text(home + "/Deviceld.txt", "BM" + model + serial + "\n");
		write_text(home + "/version.conf", "bench\n");
		write_text(dir + "/thermal", "45000\n");
		std::map<std::string, std::string> env = {
			{"PATH", std::string(VEHICLED_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH")},
			{"VEHICLED_SIM_DIR", dir + "/state"},
			{"VEHICLED_HOME", home},
			{"VEHICLED_BROKER_HOST", "127.0.0.1"},
			{"VEHICLED_BROKER_PORT", std::to_string(broker.port)},
			{"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			{"VEHICLED_CONFIG_TIMEOUT", "2"},
			{"VEHICLED_INTERNET_HOST", "internet.sim"},
			{"VEHICLED_THERMAL_FILE", dir + "/thermal"},
			{"VEHICLED_NM_CONNECTIONS_DIR", dir + "/nm/"},
			{"VEHICLED_SIM_SLEEP_COUNTER", dir + "/board-sleeps"},
			// The log's buffer on tmpfs as on the board, removed with the vehicle.
			{"VEHICLED_LOG_BUFFER_DIR", shm},
		};
		for (const auto& [k, v] : extra)
			env[k] = v;
		if (prepare)
			prepare(home);
		pid = spawn({binary}, env, dir + "/vehicled.out");
	}
	~Vehicle()
	{
		stop(pid);
		std::string cmd = "rm -rf '" + dir + "' '" + shm + "'";
		if (std::system(cmd.c_str()) != 0) {
		}
	}
	std::string log() const { return read_text(home + "/log/log.log"); }
	// The sleeps the simulated board took on its own so far: its gathered bus waits, each a
	// wake-up of the thread that made them (0 before the board has set up).
	uint64_t board_sleeps() const { return board_counter(0); }
	// The simulated board's pwmWrite calls so far that changed a channel's value (the
	// watchdog's repeated neutral is none), from the same file.
	uint64_t board_writes() const { return board_counter(8); }
	uint64_t board_counter(off_t at) const
	{
		uint64_t count = 0;
		int fd = open((dir + "/board-sleeps").c_str(), O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			if (pread(fd, &count, sizeof count, at) != static_cast<ssize_t>(sizeof count))
				count = 0;
			close(fd);
		}
		return count;
	}
	// Waits until the log holds text (true) or timeout passes.
	bool wait_log(const std::string& text, std::chrono::seconds timeout) const
	{
		auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end) {
			if (log().find(text) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
};

// User plus system CPU time of a process, all threads, in seconds.
inline double cpu_seconds(pid_t pid)
{
	std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
	auto close_paren = stat.rfind(')');
	if (close_paren == std::string::npos)
		return 0;
	std::istringstream in(stat.substr(close_paren + 2));
	std::string field;
	unsigned long long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && in >> field; i++) {
		if (i == 14)
			utime = std::stoull(field);
		if (i == 15)
			stime = std::stoull(field);
	}
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory (VmHWM) in kB.
inline long peak_rss_kb(pid_t pid)
{
	std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("VmHWM:", 0) == 0)
			return std::atol(line.c_str() + 6);
	return -1;
}

// Time on a processor of all threads of pid, in nanoseconds (first field of each thread's
// /proc/<pid>/task/<tid>/schedstat): exact where the clock ticks of cpu_seconds count 10 ms
// each, a twentieth of a per cent of a core over 20 s.
inline long long run_ns(pid_t pid)
{
	long long total = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d)
		return 0;
	while (struct dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		long long ns = 0;
		std::istringstream(read_text(dir + "/" + e->d_name + "/schedstat")) >> ns;
		total += ns;
	}
	closedir(d);
	return total;
}

// CPU share of one core used by pid over seconds of wall time, in percent, from schedstat.
inline double idle_cpu_percent(pid_t pid, int seconds)
{
	long long before = run_ns(pid);
	auto start = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return 100.0 * static_cast<double>(run_ns(pid) - before) / 1e9 / wall;
}

} // namespace benchsupport
