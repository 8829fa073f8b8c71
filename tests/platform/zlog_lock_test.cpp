// The library's two futex locks: the mutex keeps its holders apart under contention (each
// holder's read-modify-write of a plain counter is whole), and the reader-writer lock keeps a
// writer alone, lets a writer in while readers keep coming, and holds new readers off until
// the writer is done.
#include "zlog_lock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using zlog::futex_mutex;
using zlog::futex_rwlock;

TEST(ZlogLock, MutexKeepsItsHoldersApart)
{
	futex_mutex m;
	long counter = 0; // plain on purpose: only the lock keeps the increments whole
	constexpr int THREADS = 6;
	constexpr int ROUNDS = 100000;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				std::lock_guard<futex_mutex> g(m);
				long seen = counter;
				if (i % 1000 == 0)
					std::this_thread::yield(); // a holder that is descheduled makes others sleep
				counter = seen + 1;
			}
		});
	}
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(counter, long{THREADS} * ROUNDS);
}

// Readers take the lock without pause; a writer must still get in, alone, every time, and no
// reader may be inside while it is.
TEST(ZlogLock, WriterGetsInAloneWhileReadersKeepComing)
{
	futex_rwlock l;
	std::atomic<int> readers_in{0};
	std::atomic<bool> writer_in{false};
	std::atomic<bool> stop{false};
	std::atomic<long> overlaps{0};
	std::atomic<long> reads{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; t++) {
		readers.emplace_back([&] {
			while (!stop.load()) {
				l.lock_shared();
				readers_in.fetch_add(1);
				if (writer_in.load())
					overlaps.fetch_add(1);
				readers_in.fetch_sub(1);
				l.unlock_shared();
				reads.fetch_add(1);
			}
		});
	}
	long value = 0;
	for (int i = 0; i < 2000; i++) {
		l.lock();
		writer_in.store(true);
		if (readers_in.load() != 0)
			overlaps.fetch_add(1);
		value++;
		writer_in.store(false);
		l.unlock();
	}
	stop.store(true);
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(value, 2000);
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_GT(reads.load(), 0);
}

// A reader that comes while a writer holds the lock waits for it; so does a second writer.
TEST(ZlogLock, ReadersAndWritersWaitForTheWriterInside)
{
	futex_rwlock l;
	std::atomic<bool> released{false};
	std::atomic<int> wrong{0};
	l.lock();
	std::thread reader([&] {
		l.lock_shared();
		if (!released.load())
			wrong.fetch_add(1);
		l.unlock_shared();
	});
	std::thread writer([&] {
		l.lock();
		if (!released.load())
			wrong.fetch_add(1);
		l.unlock();
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100)); // both asleep on the lock by now
	released.store(true);
	l.unlock();
	reader.join();
	writer.join();
	EXPECT_EQ(wrong.load(), 0);
	// Free again for both kinds.
	l.lock_shared();
	l.unlock_shared();
	l.lock();
	l.unlock();
}
