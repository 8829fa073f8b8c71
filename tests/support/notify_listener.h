// A stand-in for systemd's notify socket: a datagram socket bound to a path or an abstract
// name ("@..."), from which a test reads what the controller sent (READY=1, WATCHDOG=1,
// STATUS=..., EXTEND_TIMEOUT_USEC=...). Used by the test's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

// What systemd listens on: an AF_UNIX datagram socket at a path, or at an abstract name
// written "@name" as in NOTIFY_SOCKET.
class NotifyListener {
public:
	explicit NotifyListener(const std::string& address) : address_(address)
	{
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sa;
		std::memset(&sa, 0, sizeof sa);
		sa.sun_family = AF_UNIX;
		std::memcpy(sa.sun_path, address.data(), address.size());
		if (address[0] == '@')
			sa.sun_path[0] = '\0';
		socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address.size() +
						      (address[0] == '@' ? 0 : 1));
		bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), len) == 0;
	}
	~NotifyListener()
	{
		if (fd_ >= 0)
			close(fd_);
		if (address_[0] == '/')
			unlink(address_.c_str());
	}
	bool bound() const { return bound_; }

	// The next datagram, or nothing within timeout.
	std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(2))
	{
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
			return std::nullopt;
		char buf[4096];
		ssize_t n = recv(fd_, buf, sizeof buf, 0);
		if (n < 0)
			return std::nullopt;
		return std::string(buf, static_cast<size_t>(n));
	}
	// Every datagram waiting now.
	std::vector<std::string> drain()
	{
		std::vector<std::string> all;
		while (auto m = receive(std::chrono::milliseconds(0)))
			all.push_back(*m);
		return all;
	}

private:
	std::string address_;
	int fd_ = -1;
	bool bound_ = false;
};

} // namespace testsupport
