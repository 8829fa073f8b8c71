// What "already waiting" means for a drive command behind a slow request, on a loopback TCP
// connection read as the MQTT library reads it (a message at a time, exactly to its end): a
// message whose last byte had reached the socket when the request ended waited; one whose bytes
// came after did not, even when it is read while older ones are still being drained. The window
// closes at its last byte, or at the broker's answer asked for at the end of the request, with one
// line for its drops.
#include "messaging/stale_drive.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A connected loopback TCP pair: writer and reader.
struct TcpPair {
	int writer = -1, reader = -1;
	TcpPair()
	{
		int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sa;
		bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
		listen(listener, 1);
		getsockname(listener, reinterpret_cast<struct sockaddr*>(&sa), &len);
		writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		connect(writer, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
		reader = accept(listener, nullptr, nullptr);
		close(listener);
	}
	~TcpPair()
	{
		close(writer);
		close(reader);
	}
	// Sends a message and waits until all of it has reached the reader's socket.
	void send_message(const std::string& bytes)
	{
		int before = queued();
		ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		ASSERT_TRUE(wait_until([&] { return queued() >= before + static_cast<int>(bytes.size()); },
				       std::chrono::seconds(5)));
	}
	// Reads one message of n bytes, as the library reads a packet before delivering it.
	void read_message(size_t n)
	{
		std::string buf(n, '\0');
		ASSERT_EQ(read(reader, buf.data(), n), static_cast<ssize_t>(n));
	}
	int queued() const
	{
		int n = 0;
		ioctl(reader, FIONREAD, &n);
		return n;
	}
};

// Whether the kernel (or the emulator in between) tells the socket's byte counts.
bool socket_counts_bytes(int fd)
{
	struct tcp_info info {};
	socklen_t len = sizeof info;
	return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
	       len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
}

TEST(StaleDrive, WaitingIsDecidedByArrivalAtTheSocket)
{
	TempHome home;
	home.open_log();
	TcpPair tcp;
	ASSERT_GE(tcp.reader, 0);
	if (!socket_counts_bytes(tcp.reader))
		GTEST_SKIP() << "TCP_INFO without the byte counts here (qemu-user gives 4 bytes of it)";
	const std::string a(40, 'a'), b(50, 'b'), c(60, 'c'), d(70, 'd');
	stale_window_reset();

	// No slow request yet: nothing waited.
	tcp.send_message(a);
	tcp.read_message(a.size());
	EXPECT_FALSE(stale_window_waited(tcp.reader));
	stale_window_after(tcp.reader, false, 3, 0);

	// Two messages arrive while a request runs; its end opens the window over them. One more
	// arrives after it ended.
	tcp.send_message(b);
	tcp.send_message(c);
	stale_window_after(tcp.reader, true, 2004, 15000000);
	tcp.send_message(d);
	tcp.read_message(b.size());
	EXPECT_TRUE(stale_window_waited(tcp.reader));     // b waited
	stale_drive_dropped();
	stale_window_after(tcp.reader, false, 3, 0);
	tcp.read_message(c.size());
	EXPECT_TRUE(stale_window_waited(tcp.reader));     // c waited: its last byte ends the window
	stale_drive_dropped();
	stale_window_after(tcp.reader, false, 3, 0);
	const std::string line = "[WARN] Dropped 2 drive and pin commands that waited behind message 2004 (15000 ms): "
				 "the vehicle stays in neutral until a newer command";
	EXPECT_NE(home.log().find(line), std::string::npos) << home.log();
	tcp.read_message(d.size());
	EXPECT_FALSE(stale_window_waited(tcp.reader));    // d came after the request ended
	stale_window_after(tcp.reader, false, 3, 0);

	// A request with nothing behind it drops nothing and says nothing; a new connection (or no
	// TCP socket at all) ends a window.
	stale_window_after(tcp.reader, true, 2003, 1000);
	tcp.send_message(a);
	tcp.read_message(a.size());
	EXPECT_FALSE(stale_window_waited(tcp.reader));
	tcp.send_message(b);
	stale_window_after(tcp.reader, true, 2003, 1000);
	stale_window_reset();
	tcp.read_message(b.size());
	EXPECT_FALSE(stale_window_waited(tcp.reader));
	stale_window_after(-1, true, 2003, 1000);
	EXPECT_FALSE(stale_window_waited(-1));
	EXPECT_EQ(home.log().find(line), home.log().rfind(line));
	EXPECT_EQ(home.log().find("behind message 2003"), std::string::npos) << home.log();
}

// What the broker held back: once the request has asked the broker for its answer, every
// message read before that answer waited, also those whose bytes reached the socket after the
// request ended (TCP had held them back at a full socket). Only the answer asked for ends the
// window; one of an earlier window does not.
TEST(StaleDrive, UntilTheBrokersAnswerEveryMessageWaited)
{
	TempHome home;
	home.open_log();
	TcpPair tcp;
	ASSERT_GE(tcp.reader, 0);
	const std::string a(40, 'a'), b(50, 'b'), c(60, 'c');
	stale_window_reset();

	EXPECT_FALSE(stale_window_after(-1, true, 2004, 1000)) << "no TCP socket: no window to end";
	EXPECT_FALSE(stale_window_after(tcp.reader, false, 3, 0));
	tcp.send_message(a);
	ASSERT_TRUE(stale_window_after(tcp.reader, true, 2004, 20000000));
	stale_window_barrier(7);
	tcp.send_message(b);   // reached the socket after the request ended
	tcp.send_message(c);
	for (size_t n : {a.size(), b.size(), c.size()}) {
		tcp.read_message(n);
		EXPECT_TRUE(stale_window_waited(tcp.reader)) << n;
		stale_drive_dropped();
		EXPECT_FALSE(stale_window_after(tcp.reader, false, 3, 0));
		if (n == b.size())
			stale_window_barrier_reached(6);   // an earlier window's answer
	}
	EXPECT_EQ(home.log().find("Dropped"), std::string::npos) << home.log();
	stale_window_barrier_reached(7);
	EXPECT_NE(home.log().find("[WARN] Dropped 3 drive and pin commands that waited behind message 2004 (20000 ms): "
				  "the vehicle stays in neutral until a newer command"),
		  std::string::npos)
		<< home.log();
	tcp.send_message(a);
	tcp.read_message(a.size());
	EXPECT_FALSE(stale_window_waited(tcp.reader));
	stale_window_barrier_reached(7);
	EXPECT_EQ(home.log().find("Dropped"), home.log().rfind("Dropped"));
}

// A socket that does not tell its byte counts (a Unix socket here; under qemu-user every socket)
// still gets a window: the broker's answer alone ends it, so what waited is dropped all the same.
// Without the answer asked for, nothing can tell, and every command is applied.
TEST(StaleDrive, WithoutByteCountsTheBrokersAnswerAloneEndsTheWindow)
{
	TempHome home;
	home.open_log();
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
	ASSERT_FALSE(socket_counts_bytes(fds[1]));
	stale_window_reset();

	ASSERT_TRUE(stale_window_after(fds[1], true, 2003, 2000000));
	stale_window_barrier(9);
	EXPECT_TRUE(stale_window_waited(fds[1]));
	stale_drive_dropped();
	stale_window_after(fds[1], false, 3, 0);
	stale_window_barrier_reached(9);
	EXPECT_NE(home.log().find("[WARN] Dropped 1 drive and pin commands that waited behind message 2003 (2000 ms)"),
		  std::string::npos)
		<< home.log();
	EXPECT_FALSE(stale_window_waited(fds[1])) << "after the answer";

	ASSERT_TRUE(stale_window_after(fds[1], true, 2003, 2000000));   // the answer could not be asked
	EXPECT_FALSE(stale_window_waited(fds[1]));
	close(fds[0]);
	close(fds[1]);
}

} // namespace
