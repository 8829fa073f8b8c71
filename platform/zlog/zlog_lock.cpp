// The futex calls and the slow paths of the library's two locks (zlog_lock.h).
#include "zlog_lock.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zlog {

void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, int timeout_ms)
{
	struct timespec ts;
	struct timespec* t = nullptr;
	if (timeout_ms >= 0) {
		ts.tv_sec = timeout_ms / 1000;
		ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
		t = &ts;
	}
	// Returns at once when the word no longer holds seen: a wake-up is never missed.
	syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, t, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int n)
{
	syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

void futex_mutex::lock_slow()
{
	// Marked as having sleepers from here on, so that its unlock wakes one.
	uint32_t was = word_.exchange(2, std::memory_order_acquire);
	while (was != 0) {
		futex_wait(&word_, 2);
		was = word_.exchange(2, std::memory_order_acquire);
	}
}

void futex_rwlock::lock_shared_slow()
{
	for (;;) {
		// Read before the writer's flag is looked at: an unlock after that changes it, and
		// the wait returns at once.
		const uint32_t released = released_.load(std::memory_order_acquire);
		// Out of the writer's way: it waits for the count to reach 0.
		const uint32_t was = state_.fetch_sub(1, std::memory_order_relaxed);
		if ((was & WRITER) && (was & READERS) == 1)
			futex_wake(&state_, 1);
		if (state_.load(std::memory_order_acquire) & WRITER)
			futex_wait(&released_, released);
		if (!(state_.fetch_add(1, std::memory_order_acquire) & WRITER))
			return;
	}
}

void futex_rwlock::lock()
{
	writers_.lock();
	uint32_t s = state_.fetch_or(WRITER, std::memory_order_acquire);
	while ((s & READERS) != 0) {
		futex_wait(&state_, s);
		s = state_.load(std::memory_order_acquire);
	}
}

void futex_rwlock::unlock()
{
	state_.fetch_and(~WRITER, std::memory_order_release);
	released_.fetch_add(1, std::memory_order_release);
	futex_wake(&released_, INT_MAX);
	writers_.unlock();
}

} // namespace zlog
