// Crash consistency with the built controller: SIGKILL at random instants (seeded, so a run
// can be repeated) during a rename (2002), during a Wi-Fi change (2004), during the first
// start's writing of zlog.conf, and during a rename on a full card (a tiny tmpfs), at least 50
// times each, many controllers at once against one broker, each in its own home with its own
// fake tools. After each kill the state on the card is judged, the controller is started again
// in the same home and judged once more, then renamed again:
//   - the identity file, or else its newest backup, holds a whole identifier: the new one only
//     when the rename got as far as its rename into place;
//   - device_wifi.conf is whole or absent, and the start-up check moves no network for it;
//   - zlog.conf is whole or absent;
//   - after the next start no temporary file of ours is left;
//   - a following rename works (or, with no identity file left, does nothing, as it must).
// The counts of every outcome are printed. VEHICLED_CRASH_SEED repeats a run with another seed.
// A second run kills processes that log through the record buffer: held between a write of
// the writer and the release of its space, during the next start's salvage (held there too, or
// at a random instant), or at a random instant while logging; after each, every record made
// is in the log exactly once, in order.
#include "broker.h"
#include "test_support.h"
#include "tiny_fs.h"

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlog.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int KILLS_PER_OPERATION = 50;
constexpr const char WIFI_MEMORY[] = "SSID=tavik\nPASSWORD=70914385\n"; // the active network, whole
constexpr const char FIRST_DATE[] = "202401011200";
constexpr const char SECOND_DATE[] = "202402011200";

#if defined(__SANITIZE_ADDRESS__)
constexpr int MAX_AT_ONCE = 100; // sanitized controllers are several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int MAX_AT_ONCE = 100;
#else
constexpr int MAX_AT_ONCE = 200;
#endif
#else
constexpr int MAX_AT_ONCE = 200;
#endif

enum class Op { rename, wifi, zlog, full_card };

const char* op_name(Op op)
{
	switch (op) {
	case Op::rename: return "rename (2002)";
	case Op::wifi: return "Wi-Fi change (2004)";
	case Op::zlog: return "first start (zlog.conf)";
	case Op::full_card: return "rename on a full card";
	}
	return "?";
}

// Outcomes and faults of the whole run, by operation.
class Tally {
public:
	void count(Op op, const std::string& what)
	{
		std::lock_guard<std::mutex> g(m_);
		counts_[op][what]++;
	}
	void fault(Op op, int slot, const std::string& what)
	{
		std::lock_guard<std::mutex> g(m_);
		faults_.push_back(std::string(op_name(op)) + ", kill " + std::to_string(slot) + ": " + what);
	}
	std::vector<std::string> faults() const
	{
		std::lock_guard<std::mutex> g(m_);
		return faults_;
	}
	int total(Op op, const std::string& what) const
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = counts_.find(op);
		if (it == counts_.end())
			return 0;
		auto c = it->second.find(what);
		return c == it->second.end() ? 0 : c->second;
	}
	void print() const
	{
		std::lock_guard<std::mutex> g(m_);
		for (const auto& [op, counts] : counts_) {
			std::printf("crash consistency, %s:\n", op_name(op));
			for (const auto& [what, n] : counts)
				std::printf("  %4d  %s\n", n, what.c_str());
		}
		std::printf("crash consistency: %zu faults\n", faults_.size());
		std::fflush(stdout);
	}

private:
	mutable std::mutex m_;
	std::map<Op, std::map<std::string, int>> counts_;
	std::vector<std::string> faults_;
};

// At most n slots run at once.
class Gate {
public:
	explicit Gate(int n) : free_(n) {}
	void enter()
	{
		std::unique_lock<std::mutex> l(m_);
		cv_.wait(l, [this] { return free_ > 0; });
		free_--;
	}
	void leave()
	{
		std::lock_guard<std::mutex> l(m_);
		free_++;
		cv_.notify_one();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	int free_;
};

bool file_is(const std::string& path, const std::string& content)
{
	return file_exists(path) && read_file(path) == content;
}

// Our temporary files under dir (".<name>.tmp.<pid>.<n>"), also in deviceback/.
std::vector<std::string> temporary_files(const std::string& home)
{
	std::vector<std::string> found;
	for (const std::string& dir : {home, home + "/deviceback"}) {
		DIR* d = opendir(dir.c_str());
		if (!d)
			continue;
		while (struct dirent* e = readdir(d)) {
			std::string n = e->d_name;
			if (n.size() > 1 && n[0] == '.' && n.find(".tmp.") != std::string::npos)
				found.push_back(dir + "/" + n);
		}
		closedir(d);
	}
	return found;
}

// Waits without spinning: polls every 50 ms, many slots poll at once.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
	auto end = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(50ms);
	}
	return true;
}

std::string envelope(int type, const std::string& body)
{
	return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
}

struct CrashRun {
	const Broker& broker;
	std::string tool_rules;  // directory of the rules every slot's fake tools answer by
	std::string zlog_whole;  // zlog.conf as a normal first start writes it, in zlog_home
	std::string zlog_home;
	Tally& tally;

	// zlog.conf as a first start in home writes it: it names the home's log file.
	std::string zlog_for(const std::string& home) const
	{
		std::string text = zlog_whole;
		for (size_t at = text.find(zlog_home); at != std::string::npos; at = text.find(zlog_home, at + home.size()))
			text.replace(at, zlog_home.size(), home);
		return text;
	}
};

class Slot {
public:
	Slot(Op op, int index, uint32_t seed, const CrashRun& run) : op_(op), index_(index), rng_(seed), run_(run)
	{
		char n[16];
		std::snprintf(n, sizeof n, "%08d", static_cast<int>(op) * 1000 + index);
		old_id_ = std::string("CO0101") + n;
		new_id_ = std::string("CN0101") + n;
		third_id_ = std::string("CT0101") + n;
	}

	void run()
	{
		work_ = make_temp_dir("vehicled-crash");
		chmod(work_.c_str(), 0755);
		home_ = work_ + "/home";
		if (op_ == Op::full_card) {
			fs_ = std::make_unique<TinyFs>(256);
			if (!fs_->mounted()) {
				run_.tally.count(op_, "skipped: no tmpfs (needs root)");
				remove_tree(work_);
				return;
			}
			home_ = fs_->dir();
		} else {
			mkdir(home_.c_str(), 0755);
		}
		tools_ = work_ + "/tools";
		mkdir(tools_.c_str(), 0755);
		copy_rules();
		mkdir((work_ + "/nm").c_str(), 0755);
		write_file(work_ + "/nm/tavik.nmconnection", "[wifi]\nssid=tavik\n\n[wifi-security]\npsk=70914385\n", 0600);
		write_file(home_ + "/Deviceld.txt", old_id_ + "\n");
		write_file(home_ + "/version.conf", "1.0.0\n");
		client_ = std::make_unique<MqttTestClient>(run_.broker.port());
		if (!client_->wait_connected(20s)) {
			fault("the test's MQTT client did not connect");
			return finish();
		}
		for (const std::string& id : {old_id_, new_id_, third_id_})
			client_->subscribe(id);

		if (!kill_during_operation())
			return finish();
		judge_after_kill();
		restart_and_judge();
		finish();
	}

private:
	void fault(const std::string& what) { run_.tally.fault(op_, index_, what); }
	void count(const std::string& what) { run_.tally.count(op_, what); }

	void copy_rules()
	{
		DIR* d = opendir(run_.tool_rules.c_str());
		while (d && (errno = 0, true)) {
			struct dirent* e = readdir(d);
			if (!e)
				break;
			std::string n = e->d_name;
			if (n.size() > 6 && n.substr(n.size() - 6) == ".rules")
				write_file(tools_ + "/" + n, read_file(run_.tool_rules + "/" + n));
		}
		if (d)
			closedir(d);
	}

	std::map<std::string, std::string> env() const
	{
		return {
			{"VEHICLED_HOME", home_},
			{"VEHICLED_BROKER_PORT", std::to_string(run_.broker.port())},
			{"VEHICLED_BROKER_USER", "vehicled"},
			{"VEHICLED_BROKER_PASSWORD", "qorvu"},
			{"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			{"VEHICLED_CONFIG_TIMEOUT", "2"},
			{"VEHICLED_INTERNET_HOST", "internet.test"},
			{"VEHICLED_NM_CONNECTIONS_DIR", work_ + "/nm/"},
			{"FAKE_TOOLS_DIR", tools_},
		};
	}

	void start() { proc_ = std::make_unique<VehicledProcess>(env(), work_); }

	// The controller answers on the identifier's topics: a scan request (2003) is answered
	// with 3003 on its bare topic once it is subscribed.
	bool answers_as(const std::string& id, std::chrono::seconds timeout)
	{
		auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end) {
			if (!proc_->running())
				return false;
			client_->publish("app2dev/" + id, envelope(2003, "{}"));
			if (client_->wait_message([&](const MqttMessage& m) {
				    return m.topic == id && m.payload.find("3003") != std::string::npos;
			    }, 1s))
				return true;
		}
		return false;
	}

	// The start-up check's report (3004) on the identifier's bare topic; its status, or -1.
	int startup_report(const std::string& id, std::chrono::seconds timeout)
	{
		auto m = client_->wait_message([&](const MqttMessage& m) {
			return m.topic == id && m.payload.find("3004") != std::string::npos;
		}, timeout);
		if (!m)
			return -1;
		auto at = m->payload.find("\"wifi_status\":");
		return at == std::string::npos ? -1 : std::atoi(m->payload.c_str() + at + 14);
	}

	std::string backup(const char* date) const { return home_ + "/deviceback/Deviceld.txt." + date; }
	bool rebooted() const { return read_file(tools_ + "/sudo.calls").find("\"reboot\"") != std::string::npos; }

	// Phase 1: the operation, and the kill at a random instant inside it.
	bool kill_during_operation()
	{
		if (op_ == Op::zlog) {
			// No zlog.conf yet: the first start writes it within its first milliseconds.
			std::uniform_int_distribution<int> at_us(0, 12000);
			int delay = at_us(rng_);
			start();
			std::this_thread::sleep_for(std::chrono::microseconds(delay));
			proc_->kill_now();
			return true;
		}
		start();
		if (!answers_as(old_id_, 60s)) {
			fault("the first start did not answer on its topics");
			return false;
		}
		if (op_ == Op::wifi && startup_report(old_id_, 30s) != 0) {
			fault("the first start's Wi-Fi check did not report 0");
			return false;
		}
		if (op_ == Op::full_card)
			fs_->fill();
		client_->clear();
		// The request's handling takes a few milliseconds (a rename) or a few hundred (the
		// Wi-Fi change's tools before its first settle wait): the kills spread over it and a
		// little beyond.
		std::uniform_int_distribution<int> at_us(0, op_ == Op::wifi ? 400000 : 30000);
		int delay = at_us(rng_);
		std::string message = op_ == Op::wifi
			? envelope(2004, R"({"wifi_ssid":"other","wifi_password":"pw"})")
			: envelope(2002, std::string(R"({"id":")") + new_id_ + R"(","date":")" + FIRST_DATE + R"("})");
		client_->publish("app2dev/" + old_id_, message);
		std::this_thread::sleep_for(std::chrono::microseconds(delay));
		proc_->kill_now();
		return true;
	}

	// Phase 2: the state the kill left on the card, before anything starts again.
	void judge_after_kill()
	{
		// The killed controller's tools end by themselves within their short delays.
		std::this_thread::sleep_for(500ms);
		if (!temporary_files(home_).empty())
			count("kills that left a temporary file (removed at the next start?)");
		const std::string identity = home_ + "/Deviceld.txt";
		const std::string old_line = old_id_ + "\n";
		if (op_ == Op::zlog) {
			const std::string conf = home_ + "/zlog.conf";
			if (!file_exists(conf))
				count("zlog.conf absent after the kill");
			else if (read_file(conf) == run_.zlog_for(home_))
				count("zlog.conf whole after the kill");
			else
				fault("zlog.conf torn: " + read_file(conf).substr(0, 80));
			effective_ = old_id_;
			identity_present_ = true;
			return;
		}
		if (op_ == Op::wifi) {
			const std::string conf = home_ + "/device_wifi.conf";
			if (!file_exists(conf))
				count("device_wifi.conf absent after the kill");
			else if (read_file(conf) == WIFI_MEMORY)
				count("device_wifi.conf whole after the kill");
			else
				fault("device_wifi.conf neither whole nor absent: \"" + read_file(conf) + "\"");
			if (!file_is(identity, old_line))
				fault("identity file changed by a Wi-Fi change");
			effective_ = old_id_;
			identity_present_ = true;
			return;
		}
		bool has_backup = file_exists(backup(FIRST_DATE));
		if (has_backup && read_file(backup(FIRST_DATE)) != old_line)
			fault("backup torn: \"" + read_file(backup(FIRST_DATE)) + "\"");
		if (file_is(identity, old_line) && !has_backup) {
			count("killed before the move: old identity file");
			effective_ = old_id_;
			identity_present_ = true;
		} else if (!file_exists(identity) && has_backup) {
			count(op_ == Op::full_card ? "moved, new identity not written (full card): the backup names the device"
						   : "killed between the move and the rename into place: the backup names the device");
			effective_ = old_id_;
			identity_present_ = false;
		} else if (file_is(identity, new_id_) && has_backup) {
			count("killed after the rename into place: new identity file");
			if (op_ == Op::full_card)
				fault("a new identity file on a full card");
			effective_ = new_id_;
			identity_present_ = true;
		} else {
			fault("identity file torn or lost: \"" + (file_exists(identity) ? read_file(identity) : "(absent)") +
			      "\", backup " + (has_backup ? "present" : "absent"));
			effective_.clear();
		}
	}

	// Phase 3: the next start, its Wi-Fi check, and a following rename.
	void restart_and_judge()
	{
		if (effective_.empty())
			return;
		if (fs_)
			fs_->unfill();
		unlink((tools_ + "/nmcli.calls").c_str());
		unlink((tools_ + "/sudo.calls").c_str());
		client_->clear();
		start();
		if (!answers_as(effective_, 60s)) {
			fault("the next start did not answer as " + effective_);
			return;
		}
		for (const std::string& left : temporary_files(home_))
			fault("temporary file left after the next start: " + left);
		int report = startup_report(effective_, 30s);
		if (report != 0 && report != 2)
			fault("the next start's Wi-Fi check reported " + std::to_string(report));
		if (read_file(tools_ + "/nmcli.calls").find("\"connect\"") != std::string::npos)
			fault("the next start changed the network: " + read_file(tools_ + "/nmcli.calls").substr(0, 200));
		// The check reports first and removes the settled file after its report.
		if (!wait_for([this] { return !file_exists(home_ + "/device_wifi.conf"); }, 10s))
			fault("device_wifi.conf still there after the start-up check settled it");
		if (op_ == Op::zlog && !file_is(home_ + "/zlog.conf", run_.zlog_for(home_)))
			fault("zlog.conf not whole after the next start");

		const std::string before = file_exists(home_ + "/Deviceld.txt") ? read_file(home_ + "/Deviceld.txt") : "";
		client_->publish("app2dev/" + effective_,
				 envelope(2002, std::string(R"({"id":")") + third_id_ + R"(","date":")" + SECOND_DATE + R"("})"));
		if (identity_present_) {
			if (!wait_for([this] { return rebooted(); }, 20s)) {
				fault("the following rename did not reboot");
				return;
			}
			if (!file_is(home_ + "/Deviceld.txt", third_id_))
				fault("the following rename did not write its identifier");
			if (!file_is(backup(SECOND_DATE), before))
				fault("the following rename did not back up the identity file");
			count("following rename done");
		} else {
			// No identity file: the rename does nothing, and the backup keeps naming the device.
			std::this_thread::sleep_for(2s);
			if (rebooted() || file_exists(home_ + "/Deviceld.txt"))
				fault("a rename without identity file did something");
			count("following rename found no identity file and did nothing");
		}
	}

	void finish()
	{
		proc_.reset();
		client_.reset();
		fs_.reset();
		remove_tree(work_);
	}

	Op op_;
	int index_;
	std::mt19937 rng_;
	const CrashRun& run_;
	std::string old_id_, new_id_, third_id_;
	std::string work_, home_, tools_;
	std::string effective_;        // the identifier the next start should come up with
	bool identity_present_ = true; // an identity file the following rename can back up
	std::unique_ptr<TinyFs> fs_;
	std::unique_ptr<MqttTestClient> client_;
	std::unique_ptr<VehicledProcess> proc_;
};

uint32_t run_seed()
{
	const char* text = std::getenv("VEHICLED_CRASH_SEED");
	return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20240101u;
}

// zlog.conf as a start that is not killed writes it in home (made here, removed after).
std::string whole_zlog_conf(const std::map<std::string, std::string>& base, const std::string& work)
{
	std::string home = work + "/home";
	mkdir(home.c_str(), 0755);
	std::map<std::string, std::string> env = base;
	env["VEHICLED_HOME"] = home;
	std::string whole;
	{
		VehicledProcess proc(env, work);
		wait_for([&] { return read_file(home + "/log/log.log").find("日志初始化成功") != std::string::npos; }, 20s);
		whole = read_file(home + "/zlog.conf");
	}
	return whole;
}

TEST(CrashConsistencyTest, KillsAtRandomInstantsLeaveWhatTheNextStartRecovers)
{
	Broker broker;
	FakeTools tools;
	// The simulated board's world: on the default network with internet; a reboot only
	// recorded; the browser stays open a while (it would be restarted every 200 ms); iwgetid
	// and nmcli take as long as on a board, so that the kills find the change in its steps.
	tools.rule("sudo", "reboot", 0);
	tools.rule("su", "*", 0, "", 2000);
	tools.rule("ping", "*", 0);
	tools.rule("iwgetid", "*", 0, "tavik\n", 60);
	tools.rule("nmcli", "ACTIVE,SSID", 0, "yes:tavik\n", 20);
	tools.rule("nmcli", "connect", 0, "Device 'wlan0' successfully activated with 'uuid'.\n", 150);
	tools.rule("nmcli", "*", 0, "", 20);
	Tally tally;
	const std::string reference = make_temp_dir("vehicled-crash-ref");
	CrashRun run{broker, tools.dir(),
		     whole_zlog_conf({{"VEHICLED_BROKER_PORT", "1"}, {"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
				      {"VEHICLED_CONFIG_TIMEOUT", "2"}}, reference),
		     reference + "/home", tally};
	remove_tree(reference);
	ASSERT_NE(run.zlog_whole, "");
	ASSERT_NE(run.zlog_whole.find(run.zlog_home), std::string::npos) << run.zlog_whole;

	const uint32_t seed = run_seed();
	std::printf("crash consistency: seed %u (VEHICLED_CRASH_SEED), %d kills per operation, %d at once\n", seed,
		    KILLS_PER_OPERATION, MAX_AT_ONCE);
	std::mt19937 seeds(seed);
	std::vector<std::unique_ptr<Slot>> slots;
	for (Op op : {Op::rename, Op::wifi, Op::zlog, Op::full_card})
		for (int i = 0; i < KILLS_PER_OPERATION; i++)
			slots.push_back(std::make_unique<Slot>(op, i, seeds(), run));
	Gate gate(MAX_AT_ONCE);
	std::vector<std::thread> threads;
	for (auto& slot : slots)
		threads.emplace_back([&gate, s = slot.get()] {
			gate.enter();
			s->run();
			gate.leave();
		});
	for (auto& t : threads)
		t.join();

	tally.print();
	for (const std::string& f : tally.faults())
		ADD_FAILURE() << f;
	// Every operation was killed the full number of times and started again each time.
	for (Op op : {Op::rename, Op::wifi, Op::zlog, Op::full_card}) {
		if (op == Op::full_card && tally.total(op, "skipped: no tmpfs (needs root)") > 0)
			continue;
		EXPECT_EQ(tally.total(op, "following rename done") +
				  tally.total(op, "following rename found no identity file and did nothing"),
			  KILLS_PER_OPERATION)
			<< op_name(op);
	}
}

// The process held at its hold_at-th write by the seam, or killed at a random instant.
int s_hold_at = 0;
int s_writes = 0;
int s_held_fd = -1;

void hold_after_write()
{
	if (++s_writes != s_hold_at)
		return;
	char c = 'h';
	if (write(s_held_fd, &c, 1) == 1)
		pause(); // until the kill
}

void log_record(zlog_category_t* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_record(zlog_category_t* c, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vzlog(c, "", 0, "", 0, 0, ZLOG_LEVEL_INFO, fmt, ap);
	va_end(ap);
}

// Forks a child that opens the log on conf with a buffer in shm, holds at its hold_at-th write
// (0: never) and runs body; then kills it once it holds, or after kill_after_us when that is
// not negative. "held", "killed" or "ended" (the child ran to its end first).
std::string run_killed(const std::string& conf, const std::string& shm, int hold_at, int kill_after_us,
		       const std::function<void(zlog_category_t*)>& body)
{
	int fds[2];
	if (pipe(fds) != 0)
		return "no pipe";
	pid_t child = fork();
	if (child == 0) {
		close(fds[0]);
		s_held_fd = fds[1];
		s_hold_at = hold_at;
		zlog_set_written_hook_for_test(hold_after_write);
		zlog_set_gather_ms_for_test(1);
		zlog_set_buffer(shm.c_str(), 1024 * 1024);
		if (zlog_init(conf.c_str()) != 0)
			_exit(3);
		body(zlog_get_category("my_log"));
		zlog_drain(5000);
		_exit(0); // as a kill would: no zlog_fini
	}
	close(fds[1]);
	std::string outcome = "ended";
	struct pollfd p {fds[0], POLLIN, 0};
	const int wait_ms = kill_after_us >= 0 ? kill_after_us / 1000 : 20000;
	if (kill_after_us >= 0)
		std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us % 1000));
	char c;
	int ready = poll(&p, 1, wait_ms);
	if (ready > 0 && read(fds[0], &c, 1) == 1) {
		outcome = "held";
		// Meanwhile the logging goes on into the buffer, as behind a slow write.
		std::this_thread::sleep_for(5ms);
	}
	else if (ready == 0)
		outcome = "killed";
	kill(child, SIGKILL);
	int status = 0;
	waitpid(child, &status, 0);
	close(fds[0]);
	if (outcome == "ended" && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		outcome = "killed"; // the kill came as the child ended
	return outcome;
}

TEST(CrashConsistencyTest, LoggingKilledAtAnyInstantWritesEveryRecordOnce)
{
	constexpr int ROUNDS = 90;
	constexpr int BURSTS = 12;
	constexpr int PER_BURST = 400;
	const uint32_t seed = run_seed();
	std::mt19937 rng(seed);
	std::map<std::string, int> counts;
	int faults = 0;
	for (int round = 0; round < ROUNDS && faults < 5; round++) {
		const std::string dir = make_temp_dir("vehicled-crash-log");
		mkdir((dir + "/shm").c_str(), 0700);
		const std::string conf = dir + "/zlog.conf";
		write_file(conf, "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + dir + "/app.log\"; f\n");
		// The maker: bursts of numbered records, one thread, a pause between them so that the
		// writer writes several batches; held at one of its writes, or killed at random.
		const bool hold_maker = round % 3 != 2;
		const std::string maker = run_killed(conf, dir + "/shm", hold_maker ? 1 + static_cast<int>(rng() % 6) : 0,
						     hold_maker ? -1 : static_cast<int>(rng() % 60000),
						     [&](zlog_category_t* c) {
							     for (int b = 0; b < BURSTS; b++) {
								     for (int i = 0; i < PER_BURST; i++)
									     log_record(c, "record %06d", b * PER_BURST + i);
								     std::this_thread::sleep_for(3ms);
							     }
						     });
		counts["maker " + maker]++;
		// The next start, killed during its salvage: held after its first write, or at a
		// random instant in its first milliseconds; every third round it is left alone.
		const int kind = static_cast<int>(rng() % 3);
		if (kind < 2) {
			const std::string salvage =
				run_killed(conf, dir + "/shm", kind == 0 ? 1 : 0,
					   kind == 0 ? -1 : static_cast<int>(rng() % 4000), [](zlog_category_t*) {});
			counts["salvage " + salvage]++;
		}
		// The last start salvages what is left; the records are judged.
		zlog_set_buffer((dir + "/shm").c_str(), 1024 * 1024);
		testing::internal::CaptureStderr();
		const int rc = zlog_init(conf.c_str());
		zlog_fini();
		const std::string err = testing::internal::GetCapturedStderr();
		zlog_set_buffer(nullptr, 0);
		EXPECT_EQ(rc, 0) << err;
		EXPECT_EQ(err.find("cannot be trusted"), std::string::npos) << err;
		const std::vector<std::string> lines = read_lines(dir + "/app.log");
		int expect = 0;
		std::string fault;
		for (const std::string& line : lines) {
			char want[32];
			std::snprintf(want, sizeof want, "record %06d", expect);
			if (line != want) {
				fault = "line " + std::to_string(expect) + " is \"" + line + "\", not \"" + want + "\"";
				break;
			}
			expect++;
		}
		if (!fault.empty()) {
			ADD_FAILURE() << "round " << round << " (maker " << maker << "): " << fault;
			faults++;
		}
		counts[expect == BURSTS * PER_BURST ? "log: every record, once" : "log: the records made before the kill, once"]++;
		remove_tree(dir);
	}
	std::printf("crash consistency of the log: seed %u\n", seed);
	for (const auto& [what, n] : counts)
		std::printf("  %4d  %s\n", n, what.c_str());
	std::fflush(stdout);
	EXPECT_GT(counts["maker held"], ROUNDS / 3);
	EXPECT_GT(counts["salvage held"], ROUNDS / 9);
}

} // namespace
