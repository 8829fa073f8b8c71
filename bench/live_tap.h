// The drive benchmarks' instrument on the simulated board's live link: listens where
// VEHICLED_SIM_VIEW_SOCKET points, takes the ring the board passes and keeps the time of every
// channel-21 PWM write it shows. The board's side of a change is one copy into shared memory,
// no system call: the same price as the raw subscriber's stamp in its shared file, where the
// trace file cost the controller a write(2) per command that the board has no counterpart for.
// One thread of this process drains the ring every 50 ms (at 20,000 commands a second the
// ring holds about a second), so it wakes 20 times a second beside the processes it measures.
#pragma once

#include "drive_commands.h"
#include "sim_live.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace benchsupport {

class LiveTap {
public:
	explicit LiveTap(const std::string& path) : path_(path)
	{
		// Ring stamps are wall-clock microseconds; the benchmarks pair on the monotonic clock.
		struct timespec real, mono;
		clock_gettime(CLOCK_REALTIME, &real);
		clock_gettime(CLOCK_MONOTONIC, &mono);
		real_to_mono_ns_ = (static_cast<int64_t>(mono.tv_sec) - static_cast<int64_t>(real.tv_sec)) * 1000000000LL +
				   (mono.tv_nsec - real.tv_nsec);
		listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		if (listen_ < 0 || path.size() >= sizeof addr.sun_path)
			return;
		std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		unlink(path.c_str());
		if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0) {
			close(listen_);
			listen_ = -1;
			return;
		}
		thread_ = std::thread([this] { run(); });
	}
	~LiveTap()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (listen_ >= 0)
			close(listen_);
		unlink(path_.c_str());
	}
	bool listening() const { return listen_ >= 0; }
	bool linked() const { return linked_.load(); }
	// Writes seen so far, and those from index from on.
	size_t count()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return writes_.size();
	}
	std::vector<TraceWrite> writes_from(size_t from)
	{
		std::lock_guard<std::mutex> guard(lock_);
		return from < writes_.size() ? std::vector<TraceWrite>(writes_.begin() + static_cast<long>(from), writes_.end())
					     : std::vector<TraceWrite>();
	}
	// Times the ring ran a whole lap ahead of this reader (each loses writes).
	long laps_lost() const { return laps_lost_.load(); }

private:
	void run()
	{
		int sock = -1, ring_fd = -1;
		const simboard::LiveRing* ring = nullptr;
		uint64_t taken = 0;
		std::string pending, text;
		while (!stop_) {
			pollfd fds[2] = {{listen_, POLLIN, 0}, {sock, POLLIN, 0}};
			if (poll(fds, sock >= 0 ? 2 : 1, 50) < 0 && errno != EINTR)
				break;
			if (fds[0].revents & POLLIN) {
				int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
				if (fd >= 0) {
					if (sock >= 0)
						close(sock);
					sock = fd;
					pending.clear();
				}
			}
			if (sock >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
				char buf[65536];
				long n = simboard::live_receive(sock, buf, sizeof buf, ring_fd);
				if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
					close(sock);
					sock = -1;
				}
				if (n > 0)
					pending.append(buf, static_cast<size_t>(n));
				// The snapshot ends with "ready"; the ring came with it.
				if (!ring && ring_fd >= 0 && pending.find("ready\n") != std::string::npos) {
					void* m = mmap(nullptr, sizeof(simboard::LiveRing), PROT_READ, MAP_SHARED, ring_fd, 0);
					if (m != MAP_FAILED) {
						ring = static_cast<const simboard::LiveRing*>(m);
						taken = ring->written.load(std::memory_order_acquire);
						linked_ = true;
					}
				}
			}
			if (!ring)
				continue;
			text.clear();
			if (!simboard::live_ring_take(ring, &taken, text)) {
				laps_lost_++;
				taken = ring->written.load(std::memory_order_acquire);
				continue;
			}
			take(text);
		}
		if (ring)
			munmap(const_cast<simboard::LiveRing*>(ring), sizeof(simboard::LiveRing));
		if (ring_fd >= 0)
			close(ring_fd);
		if (sock >= 0)
			close(sock);
	}
	// "c <us> pwmWrite 21 <name> <value>" lines; the ring holds whole lines only.
	void take(const std::string& text)
	{
		std::vector<TraceWrite> found;
		size_t start = 0, nl;
		while ((nl = text.find('\n', start)) != std::string::npos) {
			long long us;
			int pin, value, used = 0;
			char name[32];
			const std::string line = text.substr(start, nl - start);
			if (std::sscanf(line.c_str(), "c %lld pwmWrite %d %31s %d%n", &us, &pin, name, &value, &used) == 4 &&
			    pin == 21)
				found.push_back({us * 1000 + real_to_mono_ns_, value});
			start = nl + 1;
		}
		if (found.empty())
			return;
		std::lock_guard<std::mutex> guard(lock_);
		writes_.insert(writes_.end(), found.begin(), found.end());
	}

	std::string path_;
	int listen_ = -1;
	int64_t real_to_mono_ns_ = 0;
	std::atomic<bool> stop_{false}, linked_{false};
	std::atomic<long> laps_lost_{0};
	std::mutex lock_;
	std::vector<TraceWrite> writes_;
	std::thread thread_;
};

} // namespace benchsupport
