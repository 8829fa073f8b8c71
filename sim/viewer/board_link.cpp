// The viewer's end of the simulated board's live link.
#include "board_link.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace simviewer {
namespace {

// The board's longest line is a pin of the snapshot, well under this.
constexpr size_t MAX_LINE = 4096;
constexpr int MAX_PINS = 64;

} // namespace

bool BoardLink::start(const std::string& path)
{
	sockaddr_un addr{};
	if (path.empty() || path.size() >= sizeof addr.sun_path) {
		errno = ENAMETOOLONG;
		return false;
	}
	// Only a socket left behind by an earlier viewer is replaced, never another file.
	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			errno = EEXIST;
			return false;
		}
		unlink(path.c_str());
	}
	addr.sun_family = AF_UNIX;
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0)
		return false;
	if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 4) != 0) {
		int saved = errno;
		close(listen_fd_);
		listen_fd_ = -1;
		errno = saved;
		return false;
	}
	path_ = path;
	wake_fd_ = eventfd(0, EFD_CLOEXEC);
	thread_ = std::thread([this] { run(); });
	return true;
}

void BoardLink::stop()
{
	if (!thread_.joinable())
		return;
	uint64_t one = 1;
	ssize_t unused = write(wake_fd_, &one, sizeof one);
	(void)unused;
	thread_.join();
	close(listen_fd_);
	close(wake_fd_);
	listen_fd_ = wake_fd_ = -1;
	unlink(path_.c_str());
}

void BoardLink::run()
{
	int board = -1;
	std::string pending;
	for (;;) {
		pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {board, POLLIN, 0}};
		if (poll(fds, board >= 0 ? 3 : 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (fds[0].revents)
			break;
		if (fds[1].revents & POLLIN) {
			int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				if (board >= 0)
					close(board);
				board = fd;
				pending.clear();
			}
		}
		if (board >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
			char buf[65536];
			ssize_t n = read(board, buf, sizeof buf);
			if (n > 0) {
				pending.append(buf, static_cast<size_t>(n));
				size_t start = 0, nl;
				while ((nl = pending.find('\n', start)) != std::string::npos) {
					apply_line(state_, pending.substr(start, nl - start));
					lines_.fetch_add(1, std::memory_order_relaxed);
					start = nl + 1;
				}
				pending.erase(0, start);
			}
			// The board left (or sent nonsense without an end): the half line it left is dropped.
			if ((n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) || pending.size() > MAX_LINE) {
				close(board);
				board = -1;
				pending.clear();
				state_.board_gone();
			}
		}
	}
	if (board >= 0)
		close(board);
}

bool BoardLink::apply_line(ViewerState& state, const std::string& line)
{
	std::istringstream in(line);
	std::string kind;
	in >> kind;
	if (kind == "c") {
		int64_t us;
		std::string call, name;
		int pin;
		if (!(in >> us >> call >> pin >> name) || pin < 0 || pin >= MAX_PINS)
			return false;
		std::vector<long> args;
		long a;
		while (args.size() < 4 && in >> a)
			args.push_back(a);
		state.board_change(us, call, pin, name, args);
		return true;
	}
	if (kind == "pin") {
		PinView p;
		int soft;
		if (!(in >> p.pin >> p.name >> p.mode >> p.level >> p.range >> p.value >> soft >> p.soft_range >> p.duty) ||
		    p.pin < 0 || p.pin >= MAX_PINS)
			return false;
		p.soft = soft != 0;
		state.board_pin(p);
		return true;
	}
	if (kind == "hello") {
		long pid;
		std::string model;
		if (!(in >> pid >> model))
			return false;
		state.board_hello(pid, model);
		return true;
	}
	if (kind == "ready") {
		state.board_ready();
		return true;
	}
	return false;
}

} // namespace simviewer
