// The two locks every record takes, sleeping on a futex when they must wait: futex_mutex, the
// makers' reservation lock of a record buffer (ring::put), and futex_rwlock, the library's
// lock that records share and zlog_init, zlog_get_category and zlog_fini hold alone (zlog.cpp).
// Taken uncontended, each costs one atomic operation to lock and one to unlock and a few
// instructions, where the C library's locks spent some 70 to 170 instructions a record on
// their general paths; that is most of what these locks cost a record.
#pragma once

#include <atomic>
#include <cstdint>

namespace zlog {

// Sleeps while *word holds seen (returns at once when it does not; spurious returns happen),
// at most timeout_ms when that is 0 or more. Wakes n sleepers of word.
void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, int timeout_ms = -1);
void futex_wake(std::atomic<uint32_t>* word, int n);

// A mutex whose word is 0 free, 1 held, 2 held with sleepers.
class futex_mutex {
public:
	void lock()
	{
		uint32_t free = 0;
		if (!word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
			lock_slow();
	}
	void unlock()
	{
		if (word_.exchange(0, std::memory_order_release) == 2)
			futex_wake(&word_, 1);
	}

private:
	void lock_slow();
	std::atomic<uint32_t> word_{0};
};

// A reader-writer lock that lets a writer in first: once a writer asks, new readers wait
// until it is done, so that a steady stream of records cannot hold off zlog_fini. Not
// recursive: a thread that holds it as a reader must not take it again.
class futex_rwlock {
public:
	void lock_shared()
	{
		if (state_.fetch_add(1, std::memory_order_acquire) & WRITER)
			lock_shared_slow();
	}
	void unlock_shared()
	{
		const uint32_t was = state_.fetch_sub(1, std::memory_order_release);
		if ((was & WRITER) && (was & READERS) == 1)
			futex_wake(&state_, 1); // the writer waits for the last reader
	}
	void lock();
	void unlock();

private:
	static constexpr uint32_t WRITER = 1u << 31; // a writer holds it or waits for the readers
	static constexpr uint32_t READERS = WRITER - 1;
	void lock_shared_slow();

	std::atomic<uint32_t> state_{0};    // WRITER and the count of readers in (or backing off)
	std::atomic<uint32_t> released_{0}; // counts the writers' unlocks; waiting readers sleep on it
	futex_mutex writers_;               // one writer at a time
};

} // namespace zlog
