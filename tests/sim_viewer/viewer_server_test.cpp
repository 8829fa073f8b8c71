// The simulation viewer's server: several pages at once on the event stream, one leaving, one
// that never reads (its bounded queue fills, it is disconnected, the others go on and the
// board's lines keep being taken), the snapshot a page opens with, the broker's reports it
// takes, and the controls' writes of the inputs file with their checks.
#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "test_support.h"
#include "viewer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The board's end of the live link, as the simulated board speaks it: non-blocking writes.
class FakeBoard {
public:
	explicit FakeBoard(const std::string& path)
	{
		fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
	}
	~FakeBoard() { close(fd_); }
	bool connected() const { return connected_; }
	// Sends text whole; a full socket is waited out (counted), as a test may send faster
	// than any reader.
	void send(const std::string& text)
	{
		size_t done = 0;
		while (done < text.size()) {
			ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n > 0) {
				done += static_cast<size_t>(n);
				continue;
			}
			ASSERT_EQ(errno, EAGAIN);
			full_++;
			pollfd p{fd_, POLLOUT, 0};
			::poll(&p, 1, 100);
		}
	}
	void hello(const std::string& model)
	{
		send("hello 4242 " + model + "\npin 21 throttle 2 0 1000 75 0 0 0\npin 16 warning-light 1 0 0 0 0 0 0\nready\n");
	}
	void pwm(int pin, const std::string& name, int value)
	{
		send("c " + std::to_string(stamp_++) + " pwmWrite " + std::to_string(pin) + " " + name + " " +
		     std::to_string(value) + "\n");
	}
	long full() const { return full_; }

private:
	int fd_ = -1;
	bool connected_ = false;
	long full_ = 0;
	int64_t stamp_ = 1766325600000000;
};

// A page on the event stream, over a plain socket: a reader thread keeps everything received,
// or, with reading off, nothing is ever read (a small receive buffer fills at once).
class StreamClient {
public:
	StreamClient(int port, bool reading) : reading_(reading)
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (!reading) {
			int small = 4096;
			setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		}
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(port));
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
			return;
		std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
		if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
			return;
		if (reading)
			reader_ = std::thread([this] { run(); });
	}
	~StreamClient() { leave(); }
	void leave()
	{
		if (fd_ >= 0)
			shutdown(fd_, SHUT_RDWR);
		if (reader_.joinable())
			reader_.join();
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}
	bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 5s)
	{
		return wait_until([&] {
			std::lock_guard<std::mutex> guard(lock_);
			return got_.find(text) != std::string::npos;
		}, timeout);
	}
	std::string received() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return got_;
	}
	bool ended() const { return ended_; }
	// For a client that never read: reads what waits, then true when the server had closed.
	bool drain_to_end(std::chrono::milliseconds timeout)
	{
		return wait_until([&] {
			char buf[65536];
			pollfd p{fd_, POLLIN, 0};
			while (::poll(&p, 1, 0) == 1) {
				ssize_t n = read(fd_, buf, sizeof buf);
				if (n <= 0)
					return true;
			}
			return false;
		}, timeout);
	}

private:
	void run()
	{
		char buf[65536];
		for (;;) {
			ssize_t n = read(fd_, buf, sizeof buf);
			if (n <= 0)
				break;
			std::lock_guard<std::mutex> guard(lock_);
			got_.append(buf, static_cast<size_t>(n));
		}
		ended_ = true;
	}
	int fd_ = -1;
	bool reading_;
	std::thread reader_;
	mutable std::mutex lock_;
	std::string got_;
	std::atomic<bool> ended_{false};
};

class ViewerServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::signal(SIGPIPE, SIG_IGN);	// as the viewer's main does
		dir_ = make_temp_dir("vehicled-viewer");
		mkdir((dir_ + "/state").c_str(), 0755);
		mkdir((dir_ + "/state/wifi").c_str(), 0755);
	}
	void TearDown() override
	{
		viewer_.reset();
		remove_tree(dir_);
	}
	simviewer::ViewerOptions options()
	{
		simviewer::ViewerOptions o;
		o.port = 0;
		o.www_dir = VIEWER_WWW_DIR;
		o.board_socket = dir_ + "/view.sock";
		o.state_dir = dir_ + "/state";
		o.inputs_path = dir_ + "/inputs.conf";
		o.max_viewers = 4;
		o.queue_bound = 256 * 1024;
		o.write_timeout_s = 1;
		return o;
	}
	void start(const simviewer::ViewerOptions& o)
	{
		viewer_ = std::make_unique<simviewer::Viewer>(o);
		ASSERT_TRUE(viewer_->start()) << viewer_->error();
	}
	std::string dir_;
	std::unique_ptr<simviewer::Viewer> viewer_;
};

TEST_F(ViewerServerTest, SeveralViewersGetEveryChangeAndOneLeavingDisturbsNoOther)
{
	start(options());
	FakeBoard board(dir_ + "/view.sock");
	ASSERT_TRUE(board.connected());
	board.hello("0101");

	std::vector<std::unique_ptr<StreamClient>> pages;
	for (int i = 0; i < 3; i++) {
		pages.push_back(std::make_unique<StreamClient>(viewer_->port(), true));
		// Each opens with the snapshot: the model and the board's pins with their names.
		EXPECT_TRUE(pages.back()->wait_for(R"("t":"snapshot","ms":)")) << i;
		EXPECT_TRUE(pages.back()->wait_for(R"({"pin":21,"name":"throttle","mode":2,"level":0,"range":1000,"value":75)")) << i;
	}
	EXPECT_NE(pages[0]->received().find(R"("model":"0101","linked":true,"pid":4242)"), std::string::npos);
	ASSERT_TRUE(wait_until([&] { return viewer_->hub().viewers() == 3; }, 2s));

	board.pwm(21, "throttle", 80);
	for (auto& p : pages)
		EXPECT_TRUE(p->wait_for(R"("call":"pwmWrite","args":[80],"p":{"pin":21,"name":"throttle")"));

	pages[1]->leave();
	for (int v = 0; v < 200; v++)
		board.pwm(21, "throttle", 55 + v % 40);
	board.pwm(2, "steering", 99);
	for (int i : {0, 2})
		EXPECT_TRUE(pages[i]->wait_for(R"("args":[99],"p":{"pin":2,"name":"steering")")) << i;
	EXPECT_TRUE(wait_until([&] { return viewer_->hub().viewers() == 2; }, 5s)) << viewer_->hub().viewers();
	EXPECT_EQ(viewer_->hub().dropped_total(), 0);

	// The hub is bounded in viewers too: with four open, a fifth is turned away.
	StreamClient third(viewer_->port(), true), fourth(viewer_->port(), true);
	EXPECT_TRUE(third.wait_for(R"("t":"snapshot")"));
	EXPECT_TRUE(fourth.wait_for(R"("t":"snapshot")"));
	StreamClient fifth(viewer_->port(), true);
	EXPECT_TRUE(fifth.wait_for("HTTP/1.1 503"));
	EXPECT_TRUE(fifth.wait_for("too many viewers"));

	// The board leaving is an event, and the state says so.
	{
		FakeBoard gone(dir_ + "/view.sock");	// a restarted controller replaces the old link
		gone.hello("0101");
	}
	EXPECT_TRUE(pages[0]->wait_for(R"("linked":false,"pid":4242})"));
	EXPECT_TRUE(wait_until([&] { return viewer_->state().snapshot_json().find(R"("linked":false)") != std::string::npos; }, 3s));
}

TEST_F(ViewerServerTest, AViewerThatNeverReadsIsDisconnectedWhileTheOthersAndTheBoardGoOn)
{
	start(options());
	FakeBoard board(dir_ + "/view.sock");
	ASSERT_TRUE(board.connected());
	board.hello("0202");
	StreamClient stuck(viewer_->port(), false);
	StreamClient reader(viewer_->port(), true);
	ASSERT_TRUE(reader.wait_for(R"("t":"snapshot")"));
	ASSERT_TRUE(wait_until([&] { return viewer_->hub().viewers() == 2; }, 2s));

	// About 1.5 MB of events for each page, at about 50,000 a second: far past the stuck
	// page's queue and what its socket holds, while a page that reads keeps up.
	constexpr int CHANGES = 10000;
	for (int i = 0; i < CHANGES; i++) {
		board.pwm(2, "drive", 55 + i % 40);
		if (i % 50 == 49)
			std::this_thread::sleep_for(1ms);
	}
	board.pwm(2, "drive", 7);
	EXPECT_TRUE(reader.wait_for(R"("args":[7],)", 20s));
	EXPECT_TRUE(wait_until([&] { return viewer_->board().lines() >= CHANGES + 5; }, 10s)) << viewer_->board().lines();
	EXPECT_EQ(viewer_->hub().dropped_total(), 1);
	EXPECT_EQ(viewer_->hub().viewers(), 1u);
	// The stuck page's connection ends within the write timeout.
	EXPECT_TRUE(stuck.drain_to_end(10s));
	EXPECT_FALSE(reader.ended());
	std::printf("the fake board met a full socket %ld times in %d lines\n", board.full(), CHANGES);
}

TEST_F(ViewerServerTest, TheSimulatedBoardsChangesReachThePagesThroughItsRing)
{
	start(options());
	StreamClient page(viewer_->port(), true);
	ASSERT_TRUE(page.wait_for(R"("t":"snapshot")"));
	{
		ScopedEnv view("VEHICLED_SIM_VIEW_SOCKET", dir_ + "/view.sock");
		ScopedEnv model("VEHICLED_SIM_MODEL", "0401");
		simboard::reset();
		wiringPiSetup();
	}
	pinMode(2, 2);
	pwmSetRange(2, 1024);
	pwmWrite(2, 59);
	EXPECT_TRUE(page.wait_for(R"("call":"pwmWrite","args":[59],"p":{"pin":2,"name":"pan","mode":2,"level":0,"range":1024,"value":59)"));
	// A burst far past the ring: the viewer falls behind, leaves, and is linked again with a
	// snapshot that holds the last value.
	for (int i = 0; i < 100000; i++)
		pwmWrite(2, 25 + i % 100);
	pwmWrite(2, 82);
	EXPECT_TRUE(wait_until([&] {
		pwmWrite(2, 82);	// calls go on, as the watchdog's do; the board looks at its link every 500 ms
		return viewer_->state().snapshot_json().find(R"("name":"pan","mode":2,"level":0,"range":1024,"value":82)") !=
		       std::string::npos;
	}, 5s)) << viewer_->state().snapshot_json();
	simboard::reset();
}

TEST_F(ViewerServerTest, ReportsOfTheDeviceReachThePage)
{
	simviewer::ViewerHub hub(2, 1 << 16);
	simviewer::ViewerState state(hub);
	// Topic, payload, taken; the texts as the controller publishes them.
	struct Case {
		std::string topic, payload;
		bool taken;
	} cases[] = {
		{"dev2app/SM020200000001", R"({"body":{"ip":"192.0.2.2","ID":"app2dev/SM020200000001","V":"10.20","I":"-0.50","Tem":"45.00°C","version":"sim-1.0.0\n"},"head":{"message_type":1}})", true},
		{"dev_rtinfo/SM020200000001", R"({"type":"tank_angle","angle":90})", true},
		{"dev2app/SM020200000001", R"({"body":{"status":"1"},"head":{"message_type":3003}})", false},	// not a heartbeat
		{"dev2app/SM020200000001", "not json", false},
		{"dev_rtinfo/SM020200000001", R"({"type":"tank_angle","angle":"90"})", false},
		{"SM020200000001", R"({"body":{},"head":{"message_type":1}})", false},	// the bare topic repeats dev2app
		{"dev2app/", R"({"body":{},"head":{"message_type":1}})", false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(simviewer::DeviceLink::apply_message(state, c.topic, c.payload), c.taken) << c.topic << " " << c.payload;
	std::string snapshot = state.snapshot_json();
	// The model comes from the id when the board did not name it.
	EXPECT_NE(snapshot.find(R"("model":"0202")"), std::string::npos) << snapshot;
	EXPECT_NE(snapshot.find(R"("id":"SM020200000001","broker":false)"), std::string::npos) << snapshot;
	EXPECT_NE(snapshot.find(R"("ip":"192.0.2.2","V":"10.20","I":"-0.50","Tem":"45.00°C","version":"sim-1.0.0\n","angle":90)"),
		  std::string::npos) << snapshot;
}

TEST_F(ViewerServerTest, TheControlsWriteTheInputsFileWithinWhatTheChipsMeasure)
{
	write_file(dir_ + "/inputs.conf", "# the simulated chips\nina226.bus_voltage=12.0\nads1115.ain0=4.20\n");
	write_file(dir_ + "/state/wifi/active", "workshop\n");
	start(options());
	std::string own = "127.0.0.1:" + std::to_string(viewer_->port());
	struct Case {
		std::string body, host, origin;
		int status;
	} cases[] = {
		{R"({"ina226.bus_voltage":10.2,"ads1115.ain2":2.5,"ina226.present":1})", own, "http://" + own, 200},
		{R"({"ina226.current":-1.25})", "localhost:" + std::to_string(viewer_->port()), "", 200},
		{R"({"ina226.bus_voltage":41})", own, "", 400},	// past the INA226's 40.96 V
		{R"({"ads1115.ain3":-7})", own, "", 400},	// past the converter's 6.144 V
		{R"({"ina226.present":0.5})", own, "", 400},
		{R"({"wifi.active":1})", own, "", 400},
		{R"({"ina226.bus_voltage":"10"})", own, "", 400},
		{R"({})", own, "", 400},
		{"ina226.bus_voltage=9", own, "", 400},
		{R"({"ina226.bus_voltage":9.5})", own, "http://evil.example", 403},	// another site's page
		{R"({"ina226.bus_voltage":9.5})", "rebound.example:" + std::to_string(viewer_->port()), "", 403},
	};
	for (const auto& c : cases) {
		httplib::Client client("127.0.0.1", viewer_->port());
		httplib::Headers headers = {{"Host", c.host}};
		if (!c.origin.empty())
			headers.emplace("Origin", c.origin);
		auto res = client.Post("/inputs", headers, c.body, "application/json");
		ASSERT_TRUE(res) << c.body;
		EXPECT_EQ(res->status, c.status) << c.body << " " << res->body;
	}
	// Only the accepted changes, each key once, the comment and the other keys kept.
	EXPECT_EQ(read_file(dir_ + "/inputs.conf"),
		  "# the simulated chips\nina226.bus_voltage=10.2\nads1115.ain0=4.20\nads1115.ain2=2.5\nina226.present=1\n"
		  "ina226.current=-1.25\n");
	EXPECT_FALSE(file_exists(dir_ + "/inputs.conf.viewer-tmp"));

	// The page learns of it, and of the world, from the state.
	EXPECT_TRUE(wait_until([&] {
		std::string s = viewer_->state().snapshot_json();
		return s.find(R"("ina226.current":-1.25)") != std::string::npos && s.find(R"("wifi":"workshop")") != std::string::npos;
	}, 3s)) << viewer_->state().snapshot_json();
}

} // namespace
