// The simulation viewer under load: a hundred event streams asked for and twenty clients that
// send their request head slowly or not at all must not keep the page or its controls waiting
// (each answers within a second); streams past the bound and connections past the pool are
// refused at once and closed; idle and stalled clients are disconnected. And the inputs file
// under eight concurrent writers: every valid change answered 200, no change lost, no reader
// ever sees a torn file.
#include "test_support.h"
#include "viewer.h"
#include "sim_world.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool send_text(int fd, const std::string& text)
{
	return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads what fd has within timeout; ended is set when the server closed it.
std::string read_some(int fd, std::chrono::milliseconds timeout, bool& ended)
{
	std::string got;
	ended = false;
	auto end = Clock::now() + timeout;
	while (Clock::now() < end) {
		pollfd p{fd, POLLIN, 10};
		if (::poll(&p, 1, 10) != 1)
			continue;
		char buf[8192];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0) {
			ended = true;
			break;
		}
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

class ViewerLoadTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::signal(SIGPIPE, SIG_IGN);
		dir_ = make_temp_dir("vehicled-viewer-load");
		write_file(dir_ + "/inputs.conf", "# the simulated chips\nina226.bus_voltage=12\nads1115.ain0=4.2\n");
	}
	void TearDown() override
	{
		viewer_.reset();
		remove_tree(dir_);
	}
	void start(simviewer::ViewerOptions o)
	{
		o.port = 0;
		o.www_dir = VIEWER_WWW_DIR;
		o.inputs_path = dir_ + "/inputs.conf";
		viewer_ = std::make_unique<simviewer::Viewer>(o);
		ASSERT_TRUE(viewer_->start()) << viewer_->error();
	}
	std::string own_host() const { return "127.0.0.1:" + std::to_string(viewer_->port()); }
	std::string dir_;
	std::unique_ptr<simviewer::Viewer> viewer_;
};

TEST_F(ViewerLoadTest, PageAndControlsAnswerWithinASecondBesideAHundredStreamsAndTwentySlowClients)
{
	start(simviewer::ViewerOptions{});	// the defaults scripts/sim runs with
	const int port = viewer_->port();

	// Twenty clients that begin a request and then dribble a byte of it every 300 ms, each
	// inside the read timeout, so they hold on as long as the test lasts.
	std::vector<int> slow;
	for (int i = 0; i < 20; i++) {
		int fd = connect_to(port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
		slow.push_back(fd);
	}
	std::atomic<bool> dribbling{true};
	std::thread dribbler([&] {
		while (dribbling) {
			for (int fd : slow)
				send_text(fd, "X");
			std::this_thread::sleep_for(300ms);
		}
	});

	// A hundred pages ask for the stream at once.
	std::vector<int> streams;
	for (int i = 0; i < 100; i++) {
		int fd = connect_to(port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(send_text(fd, "GET /events HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n"));
		streams.push_back(fd);
	}

	// Every one of them is answered at once: sixteen get the snapshot and stay open, the rest a
	// 503 with the connection closed (2 s leaves room for a loaded machine; a pool that made
	// them wait held them for its 5 s keep-alive or never answered).
	std::vector<std::string> got(streams.size());
	std::vector<bool> ended(streams.size(), false);
	auto deadline = Clock::now() + 2000ms;
	while (Clock::now() < deadline) {
		std::vector<pollfd> polls;
		for (size_t i = 0; i < streams.size(); i++)
			polls.push_back(pollfd{ended[i] ? -1 : streams[i], POLLIN, 0});
		if (::poll(polls.data(), polls.size(), 10) <= 0)
			continue;
		for (size_t i = 0; i < streams.size(); i++) {
			if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[8192];
			ssize_t n = read(streams[i], buf, sizeof buf);
			if (n <= 0)
				ended[i] = true;
			else
				got[i].append(buf, static_cast<size_t>(n));
		}
	}
	int served = 0, refused = 0, unanswered = 0, refused_left_open = 0;
	std::string example;
	for (size_t i = 0; i < streams.size(); i++) {
		if (got[i].find("HTTP/1.1 200") == 0 && got[i].find(R"("t":"snapshot")") != std::string::npos) {
			served++;
		} else if (got[i].find("HTTP/1.1 503") == 0) {
			refused++;
			refused_left_open += ended[i] ? 0 : 1;
		} else {
			unanswered++;
			example = got[i].substr(0, 200) + (ended[i] ? " (closed)" : " (open)");
		}
	}
	EXPECT_EQ(unanswered, 0) << "for example: '" << example << "'";
	EXPECT_EQ(served, 16);
	EXPECT_EQ(refused, 84);
	EXPECT_EQ(refused_left_open, 0);
	EXPECT_EQ(viewer_->hub().viewers(), 16u);

	// With all of that open, the page and the controls answer each time within a second.
	httplib::Client client("127.0.0.1", port);
	client.set_connection_timeout(1, 0);
	client.set_read_timeout(1, 0);
	client.set_write_timeout(1, 0);
	auto worst = Clock::duration::zero();
	int answered = 0;
	for (int round = 0; round < 20; round++) {
		auto t0 = Clock::now();
		auto page = client.Get("/");
		ASSERT_TRUE(page) << "GET / round " << round << ": " << httplib::to_string(page.error());
		EXPECT_EQ(page->status, 200);
		worst = std::max(worst, Clock::now() - t0);
		t0 = Clock::now();
		auto post = client.Post("/inputs", {{"Host", own_host()}},
					"{\"ina226.bus_voltage\":" + std::to_string(10 + round % 5) + "}", "application/json");
		ASSERT_TRUE(post) << "POST /inputs round " << round << ": " << httplib::to_string(post.error());
		EXPECT_EQ(post->status, 200) << post->body;
		worst = std::max(worst, Clock::now() - t0);
		answered++;
		std::this_thread::sleep_for(100ms);
	}
	EXPECT_EQ(answered, 20);
	EXPECT_LT(worst, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";

	dribbling = false;
	dribbler.join();
	for (int fd : slow)
		close(fd);
	for (int fd : streams)
		close(fd);
}

TEST_F(ViewerLoadTest, IdleAndStalledClientsAreDisconnectedAndAFloodPastThePoolIsRefusedAtOnce)
{
	simviewer::ViewerOptions o;
	o.max_viewers = 2;
	o.max_connections = 8;
	o.read_timeout_s = 1;
	o.keep_alive_s = 1;
	start(o);
	const int port = viewer_->port();

	// Connections that send nothing, or half a request head and then nothing, hold the pool's
	// eight threads...
	std::vector<int> stalled;
	for (int i = 0; i < 8; i++) {
		int fd = connect_to(port);
		ASSERT_GE(fd, 0);
		if (i % 2) {
			ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag"));
		}
		stalled.push_back(fd);
	}
	std::this_thread::sleep_for(200ms);
	// ...so the next request is refused at once rather than left waiting for one of them.
	int extra = connect_to(port);
	ASSERT_GE(extra, 0);
	auto t0 = Clock::now();
	ASSERT_TRUE(send_text(extra, "GET / HTTP/1.1\r\nHost: " + own_host() + "\r\n\r\n"));
	bool ended = false;
	std::string got = read_some(extra, 3000ms, ended);
	EXPECT_EQ(got.find("HTTP/1.1 503"), 0u) << got;
	EXPECT_NE(got.find("too many connections"), std::string::npos) << got;
	EXPECT_LT(Clock::now() - t0, 3000ms);
	close(extra);

	// Every stalled one is closed by the server within its timeouts (1 s here, with room).
	for (size_t i = 0; i < stalled.size(); i++) {
		std::string rest = read_some(stalled[i], 4000ms, ended);
		EXPECT_TRUE(ended) << "connection " << i << " still open: " << rest;
		close(stalled[i]);
	}
	// And with them gone the page answers again.
	httplib::Client client("127.0.0.1", port);
	client.set_read_timeout(1, 0);
	auto page = client.Get("/");
	ASSERT_TRUE(page);
	EXPECT_EQ(page->status, 200);
}

TEST_F(ViewerLoadTest, ConcurrentWritersOfTheInputsLoseNothingAndReadersNeverSeeATornFile)
{
	start(simviewer::ViewerOptions{});
	// Eight writers, each with a key of its own and 150 changes of it; a reader checks every
	// file it sees: each line whole, the comment and the untouched key always there.
	static const char* KEYS[] = {"ina226.bus_voltage", "ina226.current", "ads1115.ain0", "ads1115.ain1",
				     "ads1115.ain2", "ads1115.ain3", "ina226.present", "ads1115.present"};
	constexpr int CHANGES = 150;
	std::atomic<int> failures{0}, done_writers{0};
	std::atomic<long> reads{0}, torn{0};
	std::string last_torn;
	std::mutex torn_lock;
	std::thread reader([&] {
		while (done_writers < 8) {
			std::string text = read_file(dir_ + "/inputs.conf");
			reads++;
			bool whole = text.rfind("# the simulated chips\n", 0) == 0 && text.back() == '\n' &&
				     text.find("\nads1115.ain0=") != std::string::npos;
			if (!whole) {
				torn++;
				std::lock_guard<std::mutex> guard(torn_lock);
				last_torn = text;
			}
		}
	});
	std::vector<std::thread> writers;
	for (int w = 0; w < 8; w++) {
		writers.emplace_back([&, w] {
			httplib::Client client("127.0.0.1", viewer_->port());
			for (int i = 1; i <= CHANGES; i++) {
				// The two "present" keys take 0 or 1; the others a value that names the change.
				double value = w >= 6 ? i % 2 : (w == 0 ? 10 : 0) + i / 1000.0;
				char body[96];
				std::snprintf(body, sizeof body, "{\"%s\":%.3f}", KEYS[w], value);
				auto res = client.Post("/inputs", {{"Host", own_host()}}, body, "application/json");
				if (!res || res->status != 200)
					failures++;
			}
			done_writers++;
		});
	}
	for (auto& t : writers)
		t.join();
	reader.join();
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(torn, 0) << "of " << reads << " reads; last: " << last_torn;
	// Each key once, with its writer's last value.
	auto values = simviewer::read_inputs(dir_ + "/inputs.conf");
	EXPECT_DOUBLE_EQ(values["ina226.bus_voltage"], 10.15);
	EXPECT_DOUBLE_EQ(values["ads1115.ain0"], 0.15);
	EXPECT_DOUBLE_EQ(values["ads1115.ain3"], 0.15);
	EXPECT_DOUBLE_EQ(values["ina226.present"], 0);
	std::string text = read_file(dir_ + "/inputs.conf");
	for (const char* key : KEYS) {
		std::string line = std::string("\n") + key + "=";
		size_t first = text.find(line);
		EXPECT_NE(first, std::string::npos) << key;
		EXPECT_EQ(text.find(line, first + 1), std::string::npos) << key << " twice:\n" << text;
	}
	// No temporary file is left behind.
	DIR* d = opendir(dir_.c_str());
	ASSERT_TRUE(d);
	std::vector<std::string> names;
	while (dirent* e = readdir(d))
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"inputs.conf", "inputs.conf.lock"}));
}

TEST_F(ViewerLoadTest, TheInputsReaderTakesOnlyARegularFileAndAnOrphanedTemporaryGoes)
{
	// A FIFO in the inputs file's place must not hold the reader (nor the writer) waiting.
	std::string fifo = dir_ + "/fifo.conf";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	auto t0 = Clock::now();
	EXPECT_TRUE(simviewer::read_inputs(fifo).empty());
	EXPECT_FALSE(simviewer::write_inputs(fifo, {{"ina226.current", 1}}));
	EXPECT_LT(Clock::now() - t0, 1s);
	// A write that a killed viewer left half done is cleared at the next start; other files stay.
	write_file(dir_ + "/inputs.conf.a1B2c3", "ina226.bus");
	write_file(dir_ + "/inputs.conf.keep", "x");
	start(simviewer::ViewerOptions{});
	EXPECT_FALSE(file_exists(dir_ + "/inputs.conf.a1B2c3"));
	EXPECT_TRUE(file_exists(dir_ + "/inputs.conf.keep"));
}

} // namespace
