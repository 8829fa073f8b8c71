// The mosquitto broker fixture and the libmosquitto test client.
#include "broker.h"

#include "test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <random>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a private mosquitto process for tests and talks to it through a libmosquitto client. Broker
// writes its configuration and password file into a temporary directory, spawns the daemon and
// judges its state from the child's pid, the port and the log file that collects its output.
// MqttTestClient has two sides: static callbacks record events under lock_ and signal changed_,
// while the test's thread blocks in the wait methods until the recorded state satisfies it.
// Configuration and password changes reach the broker only through files, so they need a stop()
// and start() to count.
extern char** environ;

namespace testsupport {

namespace {

constexpr const char* MOSQUITTO_BINARY = "/usr/sbin/mosquitto";
constexpr const char* MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd";

sockaddr_in loopback(int port)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return addr;
}

// Runs argv without a shell; the exit status, or -1.
int run_quiet(const std::vector<std::string>& args)
{
	// The pointers refer to the strings inside args, which therefore has to outlive the spawn.
	// args needs at least one element, and the first must be a full path, because posix_spawn does
	// not search PATH.
	std::vector<char*> argv;
	for (const auto& a : args)
		argv.push_back(const_cast<char*>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
	pid_t pid = -1;
	int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		return -1;
	int status = 0;
	// A signal handled by the test process can interrupt the wait, which is then repeated so that
	// the child is still collected.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// A child ended by a signal has no exit status and gives -1, the same as a failed spawn.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls without blocking, so that the timeout holds even when the process ignores its signal.
// ECHILD counts as success: the child has already been collected and nothing is left to wait for.
bool reap(pid_t pid, std::chrono::milliseconds timeout)
{
	return wait_until([pid] {
		int status = 0;
		pid_t r = waitpid(pid, &status, WNOHANG);
		return r == pid || (r < 0 && errno == ECHILD);
	}, timeout);
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" in
// "aaaa" is found at 0 and 2, giving 2. what must not be empty, or the position would never
// advance.
int count_in(const std::string& text, const std::string& what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

} // namespace

int free_port()
{
	// A port below the kernel's ephemeral range (32768 and up), so that neither an outgoing
	// connection nor another suite's bind to port 0 is handed it while our broker starts; the
	// pick is random per process so that suites running at once rarely try the same one.
	static std::mt19937 s_pick{std::random_device{}()};
	// Guards the generator, whose state changes with each draw and is shared by all threads of the
	// process.
	static std::mutex s_lock;
	for (int attempt = 0; attempt < 200; attempt++) {
		int port;
		{
			std::lock_guard<std::mutex> guard(s_lock);
			port = std::uniform_int_distribution<int>(20000, 32000)(s_pick);
		}
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			throw std::runtime_error("socket failed");
		sockaddr_in addr = loopback(port);
		// Binding alone tests the port. The socket never listens or connects, so closing it leaves
		// no connection state behind that could hinder the broker's own bind.
		bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
		close(fd);
		if (free)
			return port;
	}
	throw std::runtime_error("no free port between 20000 and 32000");
}

bool port_open(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	sockaddr_in addr = loopback(port);
	bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
	close(fd);
	return ok;
}

// mosquitto started as root drops to the user "mosquitto": the directory is 0755 and every
// file in it 0644 so that it can still read them.
Broker::Broker(const std::string& user, const std::string& password)
	: dir_(make_temp_dir("vehicled-broker")), user_(user)
{
	chmod(dir_.c_str(), 0755);
	if (!user.empty())
		set_password(user, password);
	// Another suite's broker may take the port between the pick and our bind; ours then
	// exits and we try the next port.
	constexpr int ATTEMPTS = 20;
	// pid_ turns positive only when start() succeeds, which ends the loop. Each retry writes the
	// configuration again because the port is part of it.
	for (int attempt = 0; attempt < ATTEMPTS && pid_ < 0; attempt++) {
		port_ = free_port();
		write_config();
		try {
			start();
		} catch (const std::exception&) {
			// The last failure is passed on, so the test sees the broker's log text that start()
			// put into the exception.
			if (attempt == ATTEMPTS - 1)
				throw;
		}
	}
}

Broker::~Broker()
{
	if (::testing::Test::HasFailure())
		std::fprintf(stderr, "---- mosquitto log (%s) ----\n%s---- end of mosquitto log ----\n",
			     dir_.c_str(), log().c_str());
	// The log has been printed by now and the process must end before its directory is removed.
	stop();
	remove_tree(dir_);
}

// Rebuilds the whole file from port_, user_ and extra_, so those members must be set first.
void Broker::write_config()
{
	std::string conf;
	conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
	if (user_.empty()) {
		conf += "allow_anonymous true\n";
	} else {
		conf += "allow_anonymous false\n";
		conf += "password_file " + dir_ + "/passwd\n";
	}
	conf += "persistence false\n";
	// start() sends stderr to mosquitto.log, so this setting together with "log_type all" is what
	// feeds log(), log_count() and wait_log().
	conf += "log_dest stderr\n";
	conf += "log_type all\n";
	conf += "log_timestamp true\n";
	conf += "connection_messages true\n";
	// Comes last because mosquitto applies listener options to the listener named before them:
	// extra lines can extend the default listener or open another one.
	conf += extra_;
	write_file(dir_ + "/mosquitto.conf", conf, 0644);
}

void Broker::set_extra_config(const std::string& lines)
{
	extra_ = lines;
	write_config();
}

void Broker::set_password(const std::string& user, const std::string& password)
{
	std::string file = dir_ + "/passwd";
	unlink(file.c_str());
	// "-c" creates the file anew, which drops all earlier users; "-b" takes the password from the
	// command line instead of prompting for it.
	if (run_quiet({MOSQUITTO_PASSWD, "-c", "-b", file, user, password}) != 0)
		throw std::runtime_error("mosquitto_passwd failed");
	chmod(file.c_str(), 0644);
	// Reached only when the tool succeeded. A non-empty user_ makes write_config() turn anonymous
	// access off and name the password file.
	user_ = user;
}

void Broker::add_user(const std::string& user, const std::string& password)
{
	std::string file = dir_ + "/passwd";
	// Without "-c" the tool edits the existing file and keeps the other users, so a password file
	// must already be there.
	if (run_quiet({MOSQUITTO_PASSWD, "-b", file, user, password}) != 0)
		throw std::runtime_error("mosquitto_passwd failed");
	chmod(file.c_str(), 0644);
}

void Broker::start()
{
	if (pid_ > 0)
		return;
	std::string conf = dir_ + "/mosquitto.conf";
	std::string logfile = dir_ + "/mosquitto.log";
	const char* argv[] = {MOSQUITTO_BINARY, "-c", conf.c_str(), nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	// Both streams append to one file. Append mode keeps them from overwriting each other and
	// preserves the log of earlier runs, which is why the start check below compares counts: after
	// one successful start the log holds one " running" line, and the next start waits for a
	// second.
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	// mosquitto writes "running" only once every listener is bound, and exits when a bind
	// fails: our own process's line, with the port open, means the port is ours (a port that
	// merely accepts might be another suite's broker).
	const int running_before = log_count(" running");
	pid_t pid = -1;
	int rc = posix_spawn(&pid, MOSQUITTO_BINARY, &actions, nullptr, const_cast<char* const*>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		throw std::runtime_error("cannot start mosquitto");
	bool died = false;
	bool up = wait_until([&] {
		int status = 0;
		// Checked first so that a broker that exits at once ends the wait early instead of using
		// up the ten seconds. This call also collects the child, so its pid must not be signalled
		// afterwards; died records that.
		if (waitpid(pid, &status, WNOHANG) == pid) {
			died = true;
			return true;
		}
		return log_count(" running") > running_before && port_open(port_);
	}, std::chrono::seconds(10));
	if (died || !up) {
		if (!died) {
			::kill(pid, SIGKILL);
			reap(pid, std::chrono::seconds(5));
		}
		throw std::runtime_error("mosquitto did not come up on port " + std::to_string(port_) + ":\n" + log());
	}
	// Set only once the broker is up, so running() stays false after a failed start and start()
	// can be called again.
	pid_ = pid;
	generation_++;
}

void Broker::stop()
{
	// Also protects the kill below: a pid of -1 would address every process the caller may signal.
	if (pid_ <= 0)
		return;
	::kill(pid_, SIGTERM);
	if (!reap(pid_, std::chrono::seconds(5))) {
		::kill(pid_, SIGKILL);
		reap(pid_, std::chrono::seconds(5));
	}
	pid_ = -1;
}

void Broker::kill_hard()
{
	if (pid_ <= 0)
		return;
	::kill(pid_, SIGKILL);
	reap(pid_, std::chrono::seconds(5));
	pid_ = -1;
}

std::string Broker::log() const
{
	return read_file(dir_ + "/mosquitto.log");
}

int Broker::log_count(const std::string& text) const
{
	return count_in(log(), text);
}

bool Broker::wait_log(const std::string& text, std::chrono::milliseconds timeout, int count) const
{
	return wait_until([&] { return log_count(text) >= count; }, timeout);
}

MqttTestClient::MqttTestClient(int port, const std::string& user, const std::string& password)
{
	mosquitto_lib_init();
	// A null id lets the library generate one, which requires the clean session flag. The last
	// argument comes back as self in each callback.
	client_ = mosquitto_new(nullptr, true, this);
	if (!client_)
		throw std::runtime_error("mosquitto_new failed");
	mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	// Retries after one second, then at most two, so that clients return quickly after a broker
	// restart.
	mosquitto_reconnect_delay_set(client_, 1, 2, false);
	if (!user.empty())
		mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
	mosquitto_connect_callback_set(client_, on_connect);
	mosquitto_disconnect_callback_set(client_, on_disconnect);
	mosquitto_subscribe_callback_set(client_, on_subscribe);
	mosquitto_message_callback_set(client_, on_message);
	mosquitto_publish_callback_set(client_, on_publish);
	// Only prepares the connection; the network thread started next carries it out. The callbacks
	// are already set, so no early event is lost. Callers use wait_connected() to learn the
	// outcome.
	mosquitto_connect_async(client_, "127.0.0.1", port, 60);
	mosquitto_loop_start(client_);
}

MqttTestClient::~MqttTestClient()
{
	// The order matters: loop_stop without force waits for the network thread, which ends only
	// after a disconnect was requested, and the client may be destroyed only once that thread is
	// gone.
	mosquitto_disconnect(client_);
	mosquitto_loop_stop(client_, false);
	mosquitto_destroy(client_);
	mosquitto_lib_cleanup();
}

void MqttTestClient::on_connect(struct mosquitto* c, void* self, int rc)
{
	auto* me = static_cast<MqttTestClient*>(self);
	// The broker refused the connection, for example over a wrong password; connected_ stays false
	// and wait_connected() runs into its timeout.
	if (rc != 0)
		return;
	std::vector<std::string> topics;
	{
		std::lock_guard<std::mutex> guard(me->lock_);
		me->connected_ = true;
		// Copied so that the library is called without holding lock_.
		topics = me->topics_;
	}
	// A clean start loses the subscriptions: make them again on every connection.
	for (const auto& t : topics)
		mosquitto_subscribe(c, nullptr, t.c_str(), 0);
	me->changed_.notify_all();
}

// Needs no notification, because the waiters only wait for connected_ to become true.
void MqttTestClient::on_disconnect(struct mosquitto*, void* self, int)
{
	auto* me = static_cast<MqttTestClient*>(self);
	std::lock_guard<std::mutex> guard(me->lock_);
	me->connected_ = false;
}

void MqttTestClient::on_subscribe(struct mosquitto*, void* self, int mid, int, const int*)
{
	auto* me = static_cast<MqttTestClient*>(self);
	{
		std::lock_guard<std::mutex> guard(me->lock_);
		me->acked_.push_back(mid);
	}
	me->changed_.notify_all();
}

void MqttTestClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg)
{
	auto* me = static_cast<MqttTestClient*>(self);
	// The library frees the message after the callback returns, so topic and payload are copied.
	// The payload is taken by length and may contain zero bytes.
	MqttMessage m;
	m.topic = msg->topic ? msg->topic : "";
	if (msg->payload && msg->payloadlen > 0)
		m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
	{
		std::lock_guard<std::mutex> guard(me->lock_);
		me->messages_.push_back(std::move(m));
	}
	me->changed_.notify_all();
}

bool MqttTestClient::wait_connected(std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> guard(lock_);
	return changed_.wait_for(guard, timeout, [this] { return connected_; });
}

bool MqttTestClient::subscribe(const std::string& topic)
{
	if (!wait_connected())
		return false;
	{
		std::lock_guard<std::mutex> guard(lock_);
		// Recorded before the request is sent, so that a reconnect in between subscribes to it as
		// well.
		topics_.push_back(topic);
	}
	int mid = 0;
	if (mosquitto_subscribe(client_, &mid, topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
		return false;
	std::unique_lock<std::mutex> guard(lock_);
	// The acknowledgement may arrive before this wait begins. It is not missed, because
	// on_subscribe stores the id in acked_ and the predicate is tested before sleeping.
	return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
		return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
	});
}

bool MqttTestClient::publish(const std::string& topic, const std::string& payload)
{
	return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
				 payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

bool MqttTestClient::publish_retained(const std::string& topic, const std::string& payload)
{
	int mid = 0;
	// Quality of service 1 makes the library report the publish only after the broker's
	// acknowledgement, which on_publish records. An empty payload removes the topic's retained
	// message.
	if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
			      true) != MOSQ_ERR_SUCCESS)
		return false;
	std::unique_lock<std::mutex> guard(lock_);
	return changed_.wait_for(guard, std::chrono::seconds(5), [&] {
		return std::find(published_.begin(), published_.end(), mid) != published_.end();
	});
}

void MqttTestClient::on_publish(struct mosquitto*, void* self, int mid)
{
	auto* c = static_cast<MqttTestClient*>(self);
	{
		std::lock_guard<std::mutex> guard(c->lock_);
		c->published_.push_back(mid);
	}
	c->changed_.notify_all();
}

std::vector<MqttMessage> MqttTestClient::messages() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return messages_;
}

std::vector<MqttMessage> MqttTestClient::messages(const std::string& topic) const
{
	std::lock_guard<std::mutex> guard(lock_);
	std::vector<MqttMessage> out;
	for (const auto& m : messages_)
		if (m.topic == topic)
			out.push_back(m);
	return out;
}

// pred runs while lock_ is held, so it must not call methods of this client that take the lock.
// Messages already kept count too; on timeout the result is empty.
std::optional<MqttMessage> MqttTestClient::wait_message(const std::function<bool(const MqttMessage&)>& pred,
							std::chrono::milliseconds timeout) const
{
	std::optional<MqttMessage> found;
	std::unique_lock<std::mutex> guard(lock_);
	changed_.wait_for(guard, timeout, [&] {
		for (const auto& m : messages_) {
			if (pred(m)) {
				found = m;
				return true;
			}
		}
		return false;
	});
	return found;
}

// On timeout the last count is returned, so callers compare it with n. Messages kept from before
// the call are included: with 3 kept and n of 4, one more is enough.
size_t MqttTestClient::wait_count(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const
{
	size_t count = 0;
	std::unique_lock<std::mutex> guard(lock_);
	changed_.wait_for(guard, timeout, [&] {
		count = static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(),
							  [&](const MqttMessage& m) { return m.topic == topic; }));
		return count >= n;
	});
	return count;
}

// Forgets messages only; subscriptions stay. Call it before an action to make later waits see just
// what arrives afterwards.
void MqttTestClient::clear()
{
	std::lock_guard<std::mutex> guard(lock_);
	messages_.clear();
}

} // namespace testsupport
