// The viewer's end of the simulated board's live link.
#include "board_link.h"

#include "sim_live.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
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

// One board's connection: its socket (the snapshot), its ring (the changes, once "ready" came).
struct BoardConnection {
	int sock = -1;
	int ring_fd = -1;
	const simboard::LiveRing* ring = nullptr;
	uint64_t taken = 0;
	bool ready = false;
	std::string pending;

	explicit BoardConnection(int fd) : sock(fd) {}
	~BoardConnection()
	{
		if (ring)
			munmap(const_cast<simboard::LiveRing*>(ring), sizeof(simboard::LiveRing));
		if (ring_fd >= 0)
			close(ring_fd);
		close(sock);
	}
	// Maps the ring once its memfd came; false for a descriptor that is no ring.
	bool map_ring()
	{
		if (ring || ring_fd < 0)
			return true;
		struct stat st;
		if (fstat(ring_fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(simboard::LiveRing)))
			return false;
		void* m = mmap(nullptr, sizeof(simboard::LiveRing), PROT_READ, MAP_SHARED, ring_fd, 0);
		if (m == MAP_FAILED)
			return false;
		ring = static_cast<const simboard::LiveRing*>(m);
		return true;
	}
};

// Hands the whole lines of text to state (and notes "ready"); false for a line too long.
bool take_lines(ViewerState& state, std::string& text, bool& ready, std::atomic<long>& count)
{
	size_t start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		std::string line = text.substr(start, nl - start);
		BoardLink::apply_line(state, line);
		if (line == "ready")
			ready = true;
		count.fetch_add(1, std::memory_order_relaxed);
		start = nl + 1;
	}
	text.erase(0, start);
	return text.size() <= MAX_LINE;
}

void BoardLink::run()
{
	std::unique_ptr<BoardConnection> board;
	std::string ring_text;
	auto last_change = std::chrono::steady_clock::now();
	for (;;) {
		// The ring is looked at every 10 ms while changes come, every 50 ms after a quiet
		// second: a change shows within that, and an idle viewer wakes 20 times a second.
		int timeout = -1;
		if (board && board->ring && board->ready)
			timeout = std::chrono::steady_clock::now() - last_change > std::chrono::seconds(1) ? 50 : 20;
		pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {board ? board->sock : -1, POLLIN, 0}};
		if (poll(fds, board ? 3 : 2, timeout) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (fds[0].revents)
			break;
		if (fds[1].revents & POLLIN) {
			int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0)
				board = std::make_unique<BoardConnection>(fd);	// a restarted controller replaces the old link
		}
		bool lost = false;
		if (board && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
			char buf[65536];
			long n = simboard::live_receive(board->sock, buf, sizeof buf, board->ring_fd);
			if (n > 0) {
				board->pending.append(buf, static_cast<size_t>(n));
				lost = !take_lines(state_, board->pending, board->ready, lines_) || !board->map_ring();
			} else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
				lost = true;	// the board left; a half line it left is dropped
			}
		}
		if (board && !lost && board->ring && board->ready) {
			ring_text.clear();
			// A whole ring behind: this picture is lost; leaving makes the board link again
			// with a fresh snapshot.
			lost = !simboard::live_ring_take(board->ring, &board->taken, ring_text);
			if (!ring_text.empty())
				last_change = std::chrono::steady_clock::now();
			lost = lost || !take_lines(state_, ring_text, board->ready, lines_);
		}
		if (board && lost) {
			board.reset();
			state_.board_gone();
		}
	}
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
