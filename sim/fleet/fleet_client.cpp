// The fleet client of scripts/fleet: plays the app and the back-end for every simulated vehicle
// at once over one MQTT connection, and records what the fleet's figures are worked out from.
//
//   fleet_client run --out DIR --host H --port P --user U --vehicles FILE
//                    [--log NAME=FIFO]... [--syn NAME=NETNS]... [--drive-sample K] [--drive-period-ms MS]
//                    [--connect-wait SECONDS] [--syn-port PORT]
//       The back-end's password comes from FLEET_BACKEND_PASSWORD. Sends drive commands to K
//       vehicles, each every MS, answers every verification request (3006) with an acceptance
//       (2006 with its only_id, on ser2dev/<id>), counts heartbeats, stamps each line of the
//       brokers' logs (read from FIFOs) and each connection attempt (a TCP SYN to port 1883,
//       or the --syn-port the vehicles connect to, seen in a broker's network namespace). Each log's bytes are also copied, as they come,
//       into DIR/NAME.log, so that a broker's own words outlive this client. Runs until SIGTERM
//       or SIGINT, then writes its records into DIR; a broker not reached within the connect
//       wait (default 30 s), or a stop signal before it is reached, ends it with status 1 after
//       the records are written.
//   fleet_client stamp FILE WORD...      appends "<monotonic ns> WORD..." to FILE
//   fleet_client analyze DIR RESULT GRACE_MS [--check]
//   fleet_client table ANCHOR_RESULT FLEET_RESULT
//   fleet_client acl-check --host H --port P --device ID --other ID
//       Passwords from FLEET_DEVICE_PASSWORD and FLEET_BACKEND_PASSWORD (user "backend").
//       Exits 0 when the device reads its own commands and neither reads nor writes the other's.
//
// Every stamp is CLOCK_MONOTONIC nanoseconds, the clock of the simulated board's trace; the
// network namespaces share it.
#include "fleet_analysis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <mosquitto.h>
#include <mutex>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The port whose SYNs count as connection attempts: the vehicles' listener (--syn-port).
int g_syn_port = 1883;

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Source {
	std::string name;
	std::string path;
	int fd = -1;
	int copy_fd = -1;	// DIR/NAME.log: the log's bytes as they came
	std::string partial;
	bool packets = false;
};

struct Options {
	std::string out, host = "127.0.0.1", user = "backend", vehicles_file;
	int port = 1883;
	std::vector<Source> sources;
	int drive_sample = 20;
	int drive_period_ms = 200;
	int connect_wait_s = 30;
	std::string live;	// file that holds the count of vehicle subscriptions seen
};

// What the run records, all under one lock (the network thread, the reader and the driver).
struct Records {
	std::mutex lock;
	std::vector<std::string> sends, heartbeats, log, syn, backend;
};

Records g_rec;
std::atomic<bool> g_connected{false};
std::atomic<int> g_verifications{0};

void record(std::vector<std::string>& to, const std::string& line)
{
	std::lock_guard<std::mutex> guard(g_rec.lock);
	to.push_back(line);
}

const char* need_env(const char* name)
{
	const char* v = std::getenv(name);
	if (!v || !*v) {
		std::fprintf(stderr, "fleet_client: %s is not set\n", name);
		std::exit(2);
	}
	return v;
}

// --- the back-end and the app ----------------------------------------------------------------

void on_connect(struct mosquitto* m, void*, int rc)
{
	if (rc != 0)
		return;
	g_connected.store(true);
	record(g_rec.backend, std::to_string(now_ns()) + " up");
	// Heartbeats and verification requests come on the bare identifiers.
	mosquitto_subscribe(m, nullptr, "+", 0);
}

void on_disconnect(struct mosquitto*, void*, int)
{
	if (g_connected.exchange(false))
		record(g_rec.backend, std::to_string(now_ns()) + " down");
}

void on_message(struct mosquitto* m, void*, const struct mosquitto_message* msg)
{
	int64_t t = now_ns();
	if (!msg->payload || msg->payloadlen <= 0 || !msg->topic)
		return;
	cJSON* doc = cJSON_ParseWithLength(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
	if (!doc)
		return;
	cJSON* head = cJSON_GetObjectItem(doc, "head");
	cJSON* type = head ? cJSON_GetObjectItem(head, "message_type") : nullptr;
	cJSON* body = cJSON_GetObjectItem(doc, "body");
	int code = cJSON_IsNumber(type) ? type->valueint : 0;
	if (code == 1) {
		record(g_rec.heartbeats, std::to_string(t) + " " + msg->topic);
	} else if (code == 3006 && cJSON_IsObject(body)) {
		cJSON* only_id = cJSON_GetObjectItem(body, "only_id");
		if (cJSON_IsString(only_id)) {
			cJSON* answer = cJSON_CreateObject();
			cJSON* ab = cJSON_AddObjectToObject(answer, "body");
			cJSON_AddStringToObject(ab, "status", "1");
			cJSON_AddStringToObject(ab, "only_id", only_id->valuestring);
			cJSON_AddNumberToObject(cJSON_AddObjectToObject(answer, "head"), "message_type", 2006);
			char* text = cJSON_PrintUnformatted(answer);
			std::string topic = std::string("ser2dev/") + msg->topic;
			if (text)
				mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(std::strlen(text)), text, 0, false);
			cJSON_free(text);
			cJSON_Delete(answer);
			g_verifications++;
		}
	}
	cJSON_Delete(doc);
}

// Sends drive commands to the sample at a steady rate: one slot every period / K, taken by the
// vehicles in turn, so each gets one command per period. Mode 1 (forward) at val 100 moves
// every model off its neutral output.
void drive(struct mosquitto* m, const std::vector<std::string>& sample, int period_ms, std::atomic<bool>& stop)
{
	if (sample.empty())
		return;
	int64_t slot = static_cast<int64_t>(period_ms) * 1000000 / static_cast<int64_t>(sample.size());
	timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	size_t i = 0;
	while (!stop.load()) {
		int64_t ns = next.tv_nsec + slot;
		next.tv_sec += ns / 1000000000;
		next.tv_nsec = ns % 1000000000;
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
		}
		if (stop.load())
			break;
		const std::string& id = sample[i];
		i = (i + 1) % sample.size();
		char text[320];
		long expiry = static_cast<long>(std::time(nullptr)) + 3600;
		int len = std::snprintf(text, sizeof text,
					"{\"head\":{\"message_type\":3},\"body\":{\"token\":\"fleet-%s\",\"token_time\":\"%ld\","
					"\"pwm_ctrl\":{\"type\":1,\"mode\":1,\"val\":100},\"pin_setctrl\":{}}}",
					id.c_str(), expiry);
		std::string topic = "app2dev/" + id;
		int64_t t = now_ns();
		int rc = mosquitto_publish(m, nullptr, topic.c_str(), len, text, 0, false);
		record(g_rec.sends, std::to_string(t) + " " + id + " " + std::to_string(rc));
	}
}

// --- the brokers' logs and connection attempts -----------------------------------------------

// The socket is made inside the broker's namespace and the client goes back to its own: one
// that stayed in another namespace would reach for the back-end's broker in the wrong place.
bool open_packet_socket(Source& s)
{
	int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	int ns = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
	if (own < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
		std::fprintf(stderr, "fleet_client: cannot enter %s: %s\n", s.path.c_str(), std::strerror(errno));
		if (own >= 0)
			close(own);
		if (ns >= 0)
			close(ns);
		return false;
	}
	s.fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
	int err = errno;
	bool back = setns(own, CLONE_NEWNET) == 0;
	int back_err = errno;
	close(own);
	close(ns);
	if (!back) {
		std::fprintf(stderr, "fleet_client: cannot return from %s to its own network namespace: %s\n", s.path.c_str(),
			     std::strerror(back_err));
		return false;
	}
	if (s.fd < 0) {
		std::fprintf(stderr, "fleet_client: packet socket in %s: %s\n", s.path.c_str(), std::strerror(err));
		return false;
	}
	return true;
}

// One received IPv4 packet: a SYN (without ACK) to the broker's port is a connection attempt.
bool is_attempt(const unsigned char* p, ssize_t n)
{
	if (n < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP)
		return false;
	size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
	if (static_cast<size_t>(n) < ihl + 14)
		return false;
	const unsigned char* tcp = p + ihl;
	int dport = (tcp[2] << 8) | tcp[3];
	unsigned char flags = tcp[13];
	return dport == g_syn_port && (flags & 0x02) && !(flags & 0x10);
}

// A vehicle's subscription to its command topic, "<client> <qos> app2dev/<id>" (a bridge's
// "app2dev/#" is none).
bool is_vehicle_subscription(const std::string& line)
{
	size_t a = line.find(' ');
	if (a == std::string::npos || a + 3 >= line.size() || line[a + 2] != ' ')
		return false;
	return line.compare(a + 3, 8, "app2dev/") == 0 && line.compare(a + 11, std::string::npos, "#") != 0;
}

// Writes the count whole, so that scripts/fleet never reads half a number.
void write_live(const std::string& path, long count)
{
	if (path.empty())
		return;
	std::string tmp = path + ".tmp";
	std::FILE* f = std::fopen(tmp.c_str(), "w");
	if (!f)
		return;
	std::fprintf(f, "%ld\n", count);
	if (std::fclose(f) == 0)
		std::rename(tmp.c_str(), path.c_str());
}

// The copy is written as it is read, so a client that ends early leaves it complete so far; a
// copy that cannot be written is given up with one line, the run goes on.
void copy_out(Source& s, const char* data, size_t n)
{
	while (s.copy_fd >= 0 && n > 0) {
		ssize_t w = write(s.copy_fd, data, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			std::fprintf(stderr, "fleet_client: copy of %s's log: %s\n", s.name.c_str(), std::strerror(errno));
			close(s.copy_fd);
			s.copy_fd = -1;
			return;
		}
		data += w;
		n -= static_cast<size_t>(w);
	}
}

void read_sources(std::vector<Source>& sources, int wake_fd, const std::string& live)
{
	long subscriptions = 0;
	write_live(live, 0);
	std::vector<pollfd> fds;
	for (Source& s : sources)
		fds.push_back(pollfd{s.fd, POLLIN, 0});
	fds.push_back(pollfd{wake_fd, POLLIN, 0});
	char buf[65536];
	for (;;) {
		if (poll(fds.data(), fds.size(), -1) < 0) {
			if (errno == EINTR)
				continue;
			std::fprintf(stderr, "fleet_client: poll: %s; the brokers' logs are no longer read\n", std::strerror(errno));
			return;
		}
		// Told to stop: one last pass takes what is still waiting (every source is non-blocking),
		// such as the last words of a broker that has just ended.
		bool last = fds.back().revents != 0;
		for (size_t i = 0; i < sources.size(); i++) {
			if (!(fds[i].revents & POLLIN) && !last)
				continue;
			Source& s = sources[i];
			if (s.packets) {
				for (;;) {
					sockaddr_ll from{};
					socklen_t fl = sizeof from;
					ssize_t n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
					if (n < 0)
						break;
					// The back-end's own connections come over the loopback.
					if (from.sll_pkttype != PACKET_OUTGOING && from.sll_hatype != ARPHRD_LOOPBACK &&
					    is_attempt(reinterpret_cast<unsigned char*>(buf), n))
						record(g_rec.syn, std::to_string(now_ns()) + " " + s.name);
				}
				continue;
			}
			ssize_t n = read(s.fd, buf, sizeof buf);
			if (n <= 0)
				continue;
			int64_t t = now_ns();
			copy_out(s, buf, static_cast<size_t>(n));
			s.partial.append(buf, static_cast<size_t>(n));
			size_t start = 0, nl;
			long before = subscriptions;
			while ((nl = s.partial.find('\n', start)) != std::string::npos) {
				std::string line = s.partial.substr(start, nl - start);
				if (is_vehicle_subscription(line))
					subscriptions++;
				record(g_rec.log, std::to_string(t) + " " + s.name + " " + line);
				start = nl + 1;
			}
			if (subscriptions != before)
				write_live(live, subscriptions);
			s.partial.erase(0, start);
			// A line without its end past this bound is no log line of the broker's.
			if (s.partial.size() > 4096)
				s.partial.clear();
		}
		if (last)
			return;
	}
}

// The reader thread with its wake-up pipe. Every way out of run() passes through stop(), from
// the destructor at the latest: a thread still joinable at its end would abort the client before
// it has written what it read.
class Reader {
public:
	Reader(std::vector<Source>& sources, const std::string& live)
	{
		if (pipe2(wake_, O_CLOEXEC) != 0) {
			std::fprintf(stderr, "fleet_client: pipe: %s\n", std::strerror(errno));
			wake_[0] = wake_[1] = -1;
			return;
		}
		try {
			thread_ = std::thread(read_sources, std::ref(sources), wake_[0], std::cref(live));
		} catch (const std::system_error& e) {
			std::fprintf(stderr, "fleet_client: the log reader cannot start: %s\n", e.what());
		}
	}
	~Reader()
	{
		stop();
		for (int fd : wake_)
			if (fd >= 0)
				close(fd);
	}
	Reader(const Reader&) = delete;
	Reader& operator=(const Reader&) = delete;
	bool running() const { return thread_.joinable(); }
	// Wakes the thread and waits for its end. A wake-up that cannot be written (it never fails
	// on an empty pipe of our own) still must not leave the thread behind: closing the write
	// end wakes its poll as well.
	void stop()
	{
		if (!thread_.joinable())
			return;
		ssize_t w;
		do
			w = write(wake_[1], "x", 1);
		while (w < 0 && errno == EINTR);
		if (w != 1) {
			close(wake_[1]);
			wake_[1] = -1;
		}
		thread_.join();
	}

private:
	int wake_[2] = {-1, -1};
	std::thread thread_;
};

bool write_lines(const std::string& path, const std::vector<std::string>& lines)
{
	std::string tmp = path + ".tmp";
	std::FILE* f = std::fopen(tmp.c_str(), "w");
	if (!f)
		return false;
	for (const std::string& l : lines)
		std::fprintf(f, "%s\n", l.c_str());
	bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
	ok = std::fclose(f) == 0 && ok;
	return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool split_pair(const std::string& arg, std::string& name, std::string& value)
{
	size_t eq = arg.find('=');
	if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
		return false;
	name = arg.substr(0, eq);
	value = arg.substr(eq + 1);
	return true;
}

int run(int argc, char** argv)
{
	Options o;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "fleet_client: %s needs a value\n", a.c_str());
				std::exit(2);
			}
			return argv[++i];
		};
		std::string n, v;
		if (a == "--out")
			o.out = value();
		else if (a == "--host")
			o.host = value();
		else if (a == "--port")
			o.port = std::atoi(value().c_str());
		else if (a == "--user")
			o.user = value();
		else if (a == "--vehicles")
			o.vehicles_file = value();
		else if (a == "--drive-sample")
			o.drive_sample = std::atoi(value().c_str());
		else if (a == "--live")
			o.live = value();
		else if (a == "--drive-period-ms")
			o.drive_period_ms = std::atoi(value().c_str());
		else if (a == "--connect-wait")
			o.connect_wait_s = std::atoi(value().c_str());
		else if (a == "--syn-port")
			g_syn_port = std::atoi(value().c_str());
		else if ((a == "--log" || a == "--syn") && split_pair(value(), n, v)) {
			Source s;
			s.name = n;
			s.path = v;
			s.packets = a == "--syn";
			o.sources.push_back(s);
		} else {
			std::fprintf(stderr, "fleet_client run: bad argument %s\n", a.c_str());
			return 2;
		}
	}
	if (o.out.empty() || o.vehicles_file.empty()) {
		std::fprintf(stderr, "fleet_client run: --out and --vehicles are needed\n");
		return 2;
	}
	if (o.drive_period_ms <= 0 || o.port <= 0 || o.connect_wait_s <= 0 || g_syn_port <= 0 || g_syn_port > 65535) {
		std::fprintf(stderr, "fleet_client run: --port, --syn-port, --drive-period-ms and --connect-wait take a positive number\n");
		return 2;
	}
	const char* password = need_env("FLEET_BACKEND_PASSWORD");

	// The SIGTERM that ends the run is taken by sigwait below, in every thread.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

	std::vector<std::string> ids;
	{
		std::ifstream in(o.vehicles_file);
		std::string id;
		while (in >> id) {
			ids.push_back(id);
			in.ignore(1 << 20, '\n');
		}
	}
	// The sample: K vehicles spread evenly over the list (and so over models and edges).
	std::vector<std::string> sample;
	int k = std::min<int>(o.drive_sample, static_cast<int>(ids.size()));
	for (int j = 0; j < k; j++)
		sample.push_back(ids[static_cast<size_t>(j) * ids.size() / static_cast<size_t>(k)]);

	// Packet sockets first: entering another namespace must happen before any other thread.
	for (Source& s : o.sources) {
		if (s.packets) {
			if (!open_packet_socket(s))
				return 1;
		} else {
			// Read and write, so that the FIFO stays open while the broker is restarted.
			s.fd = open(s.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
			if (s.fd < 0) {
				std::fprintf(stderr, "fleet_client: %s: %s\n", s.path.c_str(), std::strerror(errno));
				return 1;
			}
			std::string copy = o.out + "/" + s.name + ".log";
			s.copy_fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
			if (s.copy_fd < 0) {
				std::fprintf(stderr, "fleet_client: %s: %s\n", copy.c_str(), std::strerror(errno));
				return 1;
			}
		}
	}
	Reader reader(o.sources, o.live);
	if (!reader.running())
		return 1;

	mosquitto_lib_init();
	struct mosquitto* m = mosquitto_new("fleet-backend", true, nullptr);
	if (!m) {
		std::fprintf(stderr, "fleet_client: mosquitto_new: %s\n", std::strerror(errno));
		mosquitto_lib_cleanup();
		return 1;
	}
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
	mosquitto_username_pw_set(m, o.user.c_str(), password);
	mosquitto_connect_callback_set(m, on_connect);
	mosquitto_disconnect_callback_set(m, on_disconnect);
	mosquitto_message_callback_set(m, on_message);
	// The back-end comes back at once after a broker restart: its absence must not be what
	// the vehicles' figures show.
	mosquitto_reconnect_delay_set(m, 1, 1, false);
	// The brokers start after this client (it must hold their log FIFOs first): try for a while,
	// one attempt every 200 ms, and stop at once when told to.
	int rc = MOSQ_ERR_UNKNOWN, err = 0;
	int attempts = o.connect_wait_s * 5;
	bool stopped = false;
	for (int i = 0; i < attempts && rc != MOSQ_ERR_SUCCESS && !stopped; i++) {
		rc = mosquitto_connect(m, o.host.c_str(), o.port, 60);
		err = errno;
		if (rc != MOSQ_ERR_SUCCESS) {
			timespec pause{0, 200000000};
			stopped = sigtimedwait(&stop_signals, nullptr, &pause) > 0;
		}
	}
	bool connected = rc == MOSQ_ERR_SUCCESS;
	if (connected) {
		int loop = mosquitto_loop_start(m);
		std::atomic<bool> stop{false};
		std::thread driver;
		try {
			if (loop == MOSQ_ERR_SUCCESS)
				driver = std::thread(drive, m, std::cref(sample), o.drive_period_ms, std::ref(stop));
		} catch (const std::system_error& e) {
			std::fprintf(stderr, "fleet_client: the driver cannot start: %s\n", e.what());
		}
		if (loop != MOSQ_ERR_SUCCESS)
			std::fprintf(stderr, "fleet_client: mosquitto_loop_start: %s\n", mosquitto_strerror(loop));
		connected = driver.joinable();
		if (connected) {
			int sig = 0;
			sigwait(&stop_signals, &sig);
			stop.store(true);
			driver.join();
		}
		mosquitto_disconnect(m);
		if (loop == MOSQ_ERR_SUCCESS)
			mosquitto_loop_stop(m, true);
	} else {
		// A system error is told by the errno of the attempt, not of the pause after it.
		const char* why = rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc);
		if (stopped)
			std::fprintf(stderr, "fleet_client: stopped before the broker at %s:%d could be reached (last attempt: %s)\n",
				     o.host.c_str(), o.port, why);
		else
			std::fprintf(stderr, "fleet_client: cannot reach the broker at %s:%d within %d s: %s\n", o.host.c_str(),
				     o.port, o.connect_wait_s, why);
	}
	mosquitto_destroy(m);
	mosquitto_lib_cleanup();
	reader.stop();

	// What was read is written on every way out: after a failed start it holds the brokers' words.
	std::lock_guard<std::mutex> guard(g_rec.lock);
	bool ok = write_lines(o.out + "/sends.txt", g_rec.sends) &&
		  write_lines(o.out + "/heartbeats.txt", g_rec.heartbeats) &&
		  write_lines(o.out + "/broker-log.txt", g_rec.log) && write_lines(o.out + "/syn.txt", g_rec.syn) &&
		  write_lines(o.out + "/backend.txt", g_rec.backend);
	std::fprintf(stderr, "fleet_client: %zu drive commands, %zu heartbeats, %d verifications answered\n",
		     g_rec.sends.size(), g_rec.heartbeats.size(), g_verifications.load());
	return connected && ok ? 0 : 1;
}

int stamp(int argc, char** argv)
{
	if (argc < 4)
		return 2;
	std::string line = std::to_string(now_ns());
	for (int i = 3; i < argc; i++)
		line += std::string(" ") + argv[i];
	line += "\n";
	int fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return 1;
	bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
	return close(fd) == 0 && ok ? 0 : 1;
}

// --- the ACL probe ---------------------------------------------------------------------------

// A type no vehicle acts on: it is accepted and ignored.
constexpr const char* PROBE_TEXT = "{\"head\":{\"message_type\":9999},\"body\":{\"probe\":\"acl\"}}";

struct Probe {
	std::mutex lock;
	std::vector<std::string> topics;	// topics of the messages received
	std::atomic<bool> connected{false};
};

void probe_connect(struct mosquitto*, void* p, int rc)
{
	if (rc == 0)
		static_cast<Probe*>(p)->connected.store(true);
}

// Only the probe's own messages count: the vehicles report on the same topics meanwhile.
void probe_message(struct mosquitto*, void* p, const struct mosquitto_message* msg)
{
	auto* probe = static_cast<Probe*>(p);
	std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(std::max(msg->payloadlen, 0)));
	if (payload != PROBE_TEXT)
		return;
	std::lock_guard<std::mutex> guard(probe->lock);
	probe->topics.push_back(msg->topic ? msg->topic : "");
}

struct mosquitto* probe_client(const char* id, const std::string& host, int port, const char* user,
			       const char* password, Probe& probe)
{
	struct mosquitto* m = mosquitto_new(id, true, &probe);
	if (!m)
		return nullptr;
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_username_pw_set(m, user, password);
	mosquitto_connect_callback_set(m, probe_connect);
	mosquitto_message_callback_set(m, probe_message);
	if (mosquitto_connect(m, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
		mosquitto_destroy(m);
		return nullptr;
	}
	for (int i = 0; i < 100 && !probe.connected.load(); i++)
		usleep(20000);
	return m;
}

// Ends a probe: its network thread stopped before it is destroyed, on every way out.
void end_probe(struct mosquitto* m)
{
	if (!m)
		return;
	mosquitto_disconnect(m);
	mosquitto_loop_stop(m, true);
	mosquitto_destroy(m);
}

int count_topic(Probe& p, const std::string& topic)
{
	std::lock_guard<std::mutex> guard(p.lock);
	int n = 0;
	for (const std::string& t : p.topics)
		n += t == topic;
	return n;
}

int acl_check(int argc, char** argv)
{
	std::string host = "127.0.0.1", device, other, backend_host;
	int port = 1883, backend_port = 0;
	for (int i = 2; i + 1 < argc; i += 2) {
		std::string a = argv[i], v = argv[i + 1];
		if (a == "--host")
			host = v;
		else if (a == "--port")
			port = std::atoi(v.c_str());
		else if (a == "--backend-host")
			backend_host = v;
		else if (a == "--backend-port")
			backend_port = std::atoi(v.c_str());
		else if (a == "--device")
			device = v;
		else if (a == "--other")
			other = v;
	}
	if (device.empty() || other.empty() || device == other) {
		std::fprintf(stderr, "fleet_client acl-check: --device and --other (two identifiers) are needed\n");
		return 2;
	}
	if (backend_host.empty())
		backend_host = host;
	if (!backend_port)
		backend_port = port;
	const char* device_password = need_env("FLEET_DEVICE_PASSWORD");
	const char* backend_password = need_env("FLEET_BACKEND_PASSWORD");
	mosquitto_lib_init();
	Probe dp, bp;
	std::string did = "acl-probe-" + device;
	struct mosquitto* d = probe_client(did.c_str(), host, port, device.c_str(), device_password, dp);
	struct mosquitto* b = probe_client("acl-probe-backend", backend_host, backend_port, "backend", backend_password, bp);
	if (!d || !b || !dp.connected.load() || !bp.connected.load()) {
		std::fprintf(stderr, "fleet_client acl-check: cannot connect the probes (device %s, back-end %s)\n",
			     d && dp.connected.load() ? "connected" : "not connected",
			     b && bp.connected.load() ? "connected" : "not connected");
		end_probe(d);
		end_probe(b);
		mosquitto_lib_cleanup();
		return 1;
	}
	const std::string own = "app2dev/" + device, theirs = "app2dev/" + other;
	const std::string own_report = device, their_report = other;
	mosquitto_subscribe(d, nullptr, own.c_str(), 0);
	mosquitto_subscribe(d, nullptr, theirs.c_str(), 0);
	mosquitto_subscribe(b, nullptr, own_report.c_str(), 0);
	mosquitto_subscribe(b, nullptr, their_report.c_str(), 0);
	sleep(2);	// the subscriptions cross the bridges
	const char* ignored = PROBE_TEXT;
	int len = static_cast<int>(std::strlen(ignored));
	mosquitto_publish(b, nullptr, own.c_str(), len, ignored, 0, false);
	mosquitto_publish(b, nullptr, theirs.c_str(), len, ignored, 0, false);
	// The device reports as itself (allowed) and as the other (denied).
	mosquitto_publish(d, nullptr, own_report.c_str(), len, ignored, 0, false);
	mosquitto_publish(d, nullptr, their_report.c_str(), len, ignored, 0, false);
	sleep(2);
	int read_own = count_topic(dp, own), read_theirs = count_topic(dp, theirs);
	int wrote_own = count_topic(bp, own_report), wrote_theirs = count_topic(bp, their_report);
	end_probe(d);
	end_probe(b);
	mosquitto_lib_cleanup();
	bool ok = read_own == 1 && read_theirs == 0 && wrote_own == 1 && wrote_theirs == 0;
	std::printf("acl: %s read its own commands %d, the other's %d; reported as itself %d, as the other %d: %s\n",
		    device.c_str(), read_own, read_theirs, wrote_own, wrote_theirs, ok ? "holds" : "FAILS");
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
	std::string cmd = argc > 1 ? argv[1] : "";
	if (cmd == "run")
		return run(argc, argv);
	if (cmd == "stamp")
		return stamp(argc, argv);
	if (cmd == "analyze" && argc >= 5)
		return fleet::analyze(argv[2], argv[3], std::strtoll(argv[4], nullptr, 10) * 1000000,
				      argc > 5 && std::string(argv[5]) == "--check");
	if (cmd == "table" && argc == 4)
		return fleet::table(argv[2], argv[3]);
	if (cmd == "acl-check")
		return acl_check(argc, argv);
	std::fprintf(stderr, "usage: fleet_client run|stamp|analyze|table|acl-check ... (see the source's head)\n");
	return 2;
}
