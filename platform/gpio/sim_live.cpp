// The simulated board's live link to a viewer.
#include "sim_live.h"

#include "sim_board.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simboard {
namespace {

constexpr int64_t RETRY_NS = 500'000'000;
// Room for bursts (the drive path can write thousands of changes a second) before a viewer
// that reads promptly could fall behind; the kernel caps it at net.core.wmem_max.
constexpr int SEND_BUFFER = 1 << 20;

} // namespace

int64_t wall_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void LiveLink::configure(const std::string& path)
{
	close();
	path_ = path;
	next_try_ns_ = 0;
}

void LiveLink::poll(const std::function<std::string()>& make_snapshot)
{
	if (path_.empty())
		return;
	int64_t now = now_ns();
	if (now < next_try_ns_)
		return;
	next_try_ns_ = now + RETRY_NS;
	if (fd_ >= 0) {
		// A viewer that went away while nothing changed: found by a look every 500 ms, so that
		// a new viewer is linked without waiting for the next change.
		char byte;
		ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
			drop();
		return;
	}
	sockaddr_un addr{};
	if (path_.size() >= sizeof addr.sun_path)
		return;
	addr.sun_family = AF_UNIX;
	std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	int size = SEND_BUFFER;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	// A Unix stream connect completes at once or fails at once (no listener, full backlog).
	if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
		::close(fd);
		return;
	}
	fd_ = fd;
	connects_++;
	send(make_snapshot());
}

void LiveLink::send(const std::string& text)
{
	if (fd_ < 0)
		return;
	ssize_t n = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
	// A short write would leave half a line; the viewer drops it with the connection.
	if (n != static_cast<ssize_t>(text.size()))
		drop();
}

void LiveLink::drop()
{
	drops_++;
	close();
	next_try_ns_ = now_ns() + RETRY_NS;
}

void LiveLink::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

} // namespace simboard
