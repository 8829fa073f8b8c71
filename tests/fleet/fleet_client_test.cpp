// The fleet client's ways out before it reaches its broker: a broker that never listens, and a
// stop while it still waits. Either way it ends with status 1 (never an abort), says why, and
// leaves what the broker wrote into its log FIFO, both as a copy and stamped among its records.
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A port on the loopback that refuses every connection: bound, never listening, held until the
// end so that nothing else takes it meanwhile.
class RefusingPort {
public:
	RefusingPort()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
		    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
			port_ = ntohs(a.sin_port);
	}
	~RefusingPort()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	RefusingPort(const RefusingPort&) = delete;
	RefusingPort& operator=(const RefusingPort&) = delete;
	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

TEST(FleetClientStart, EndsCleanlyAndKeepsTheBrokersWordsWhenTheBrokerIsNeverReached)
{
	struct Case {
		const char* what;
		const char* connect_wait;
		bool stop_signal;	// SIGTERM while it waits, as scripts/fleet ends a failed start
		const char* said;
	};
	const Case cases[] = {
		{"the broker never listens", "1", false, "cannot reach the broker at 127.0.0.1:%d within 1 s: Connection refused"},
		{"stopped while it waits", "30", true, "stopped before the broker at 127.0.0.1:%d could be reached"},
	};
	const std::string broker_said = "Error: Cannot assign requested address\n";
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::string dir = make_temp_dir("fleet-client");
		write_file(dir + "/vehicles.txt", "SM010100000001 b0 v1/trace.log\n");
		std::string fifo = dir + "/log.fifo";
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		// The broker's last words wait in the FIFO, as when it ended before this client read.
		int w = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(w, 0);
		ASSERT_EQ(write(w, broker_said.data(), broker_said.size()), static_cast<ssize_t>(broker_said.size()));
		RefusingPort port;
		ASSERT_GT(port.port(), 0);

		ToolProcess client(FLEET_CLIENT_BINARY,
				   {"run", "--out", dir, "--host", "127.0.0.1", "--port", std::to_string(port.port()),
				    "--vehicles", dir + "/vehicles.txt", "--log", "b0=" + fifo, "--connect-wait", c.connect_wait},
				   {{"FLEET_BACKEND_PASSWORD", "fleet"}}, dir);
		if (c.stop_signal) {
			ASSERT_TRUE(wait_until([&] { return read_file(dir + "/b0.log") == broker_said; }, std::chrono::seconds(10)));
			client.signal(SIGTERM);
		}
		EXPECT_EQ(client.wait_exit(std::chrono::seconds(15)), 1);
		char said[160];
		std::snprintf(said, sizeof said, c.said, port.port());
		EXPECT_NE(client.err().find(said), std::string::npos) << client.err();
		EXPECT_EQ(client.err().find("terminate"), std::string::npos) << client.err();
		EXPECT_EQ(read_file(dir + "/b0.log"), broker_said);
		std::vector<std::string> log = read_lines(dir + "/broker-log.txt");
		ASSERT_EQ(log.size(), 1u);
		EXPECT_NE(log[0].find(" b0 Error: Cannot assign requested address"), std::string::npos) << log[0];
		close(w);
		remove_tree(dir);
	}
}

} // namespace
