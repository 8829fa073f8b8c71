// The simulated board's live link to a viewer.
#include "sim_live.h"

#include "sim_board.h"

#include <cerrno>
#include <ctime>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simboard {
namespace {

constexpr int64_t RETRY_NS = 500'000'000;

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
	connects_ = drops_ = 0;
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
		// The viewer sends nothing; an end or an error means it has gone.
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
	// A Unix stream connect completes at once or fails at once (no listener, full backlog).
	if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
		::close(fd);
		return;
	}
	int ring_fd = memfd_create("vehicled-sim-view", MFD_CLOEXEC);
	void* ring = MAP_FAILED;
	if (ring_fd >= 0 && ftruncate(ring_fd, sizeof(LiveRing)) == 0)
		ring = mmap(nullptr, sizeof(LiveRing), PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd, 0);
	if (ring == MAP_FAILED) {
		if (ring_fd >= 0)
			::close(ring_fd);
		::close(fd);
		return;
	}
	// The snapshot and the ring travel in one message; the viewer's copy of the memfd keeps
	// the ring alive, so the board's own descriptor is closed at once.
	std::string snapshot = make_snapshot();
	iovec iov{snapshot.data(), snapshot.size()};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	cmsghdr* cm = CMSG_FIRSTHDR(&msg);
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_RIGHTS;
	cm->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(cm), &ring_fd, sizeof(int));
	ssize_t sent = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
	::close(ring_fd);
	if (sent != static_cast<ssize_t>(snapshot.size())) {
		munmap(ring, sizeof(LiveRing));
		::close(fd);
		return;
	}
	fd_ = fd;
	ring_ = static_cast<LiveRing*>(ring);
	connects_++;
}

void LiveLink::send(const char* text, size_t len)
{
	if (!ring_ || len > LIVE_RING_BYTES)
		return;
	uint64_t at = ring_->written.load(std::memory_order_relaxed);
	uint64_t offset = at % LIVE_RING_BYTES;
	uint64_t first = std::min<uint64_t>(len, LIVE_RING_BYTES - offset);
	std::memcpy(ring_->data + offset, text, first);
	std::memcpy(ring_->data, text + first, len - first);
	ring_->written.store(at + len, std::memory_order_release);
}

void LiveLink::drop()
{
	drops_++;
	close();
	next_try_ns_ = now_ns() + RETRY_NS;
}

void LiveLink::close()
{
	if (ring_)
		munmap(ring_, sizeof(LiveRing));
	ring_ = nullptr;
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

} // namespace simboard
