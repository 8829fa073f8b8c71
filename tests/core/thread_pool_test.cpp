// The task pool: counts refused with EINVAL, tasks run in order on their own argument copy,
// growth when tasks pile up, trimming back to the minimum and never below it, and a shutdown
// that runs what is queued and never hangs.
#include "core/thread_pool.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// Tasks that record their argument and, when gated, wait until the test opens their gate.
constexpr int GATES = 16;
std::mutex s_lock;
std::vector<int32_t> s_ran;
std::atomic<bool> s_started[GATES];
std::atomic<bool> s_open[GATES];

void record_task(void* arg)
{
	std::lock_guard<std::mutex> guard(s_lock);
	s_ran.push_back(*static_cast<int32_t*>(arg));
}

void gated_task(void* arg)
{
	int32_t id = *static_cast<int32_t*>(arg);
	s_started[id] = true;
	while (!s_open[id])
		std::this_thread::sleep_for(1ms);
	record_task(arg);
}

std::vector<int32_t> ran()
{
	std::lock_guard<std::mutex> guard(s_lock);
	return s_ran;
}

struct PoolCounts {
	int32_t thread_count, live, pending_exits, queued;
};

PoolCounts counts(thread_pool* pool)
{
	pthread_mutex_lock(&pool->lock);
	PoolCounts c{pool->thread_count, pool->live_threads, pool->pending_exits,
		     pool->queue.count.load()};
	pthread_mutex_unlock(&pool->lock);
	return c;
}

class ThreadPoolTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::lock_guard<std::mutex> guard(s_lock);
		s_ran.clear();
		for (int i = 0; i < GATES; i++) {
			s_started[i] = false;
			s_open[i] = false;
		}
	}
	void TearDown() override
	{
		for (auto& g : s_open)
			g = true;
		destroy_or_fail(pool_);
	}
	// Destroys pool on another thread and fails (instead of hanging) when that never ends.
	static void destroy_or_fail(thread_pool*& pool)
	{
		thread_pool* p = pool;
		pool = nullptr;
		auto done = std::async(std::launch::async, [p] { thread_pool_destroy(p); });
		ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "destroy hangs";
	}
	int add(int32_t id, task_fn fn = gated_task)
	{
		return thread_pool_add_task(pool_, fn, &id);
	}
	void start_gated(int32_t id)
	{
		ASSERT_EQ(add(id), 0);
		ASSERT_TRUE(wait_until([id] { return s_started[id].load(); }, 5s)) << "task " << id;
	}
	thread_pool* pool_ = nullptr;
};

TEST_F(ThreadPoolTest, BadCountsAreRefusedWithEinval)
{
	struct {
		int min, max;
	} bad[] = {{0, 1}, {1, 0}, {2, 1}, {-1, 4}, {0, 0}};
	for (const auto& b : bad) {
		errno = 0;
		EXPECT_EQ(thread_pool_init(b.min, b.max), nullptr) << b.min << "," << b.max;
		EXPECT_EQ(errno, EINVAL) << b.min << "," << b.max;
	}
	pool_ = thread_pool_init(1, 1);
	ASSERT_NE(pool_, nullptr);
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 1; }, 5s));
	EXPECT_EQ(counts(pool_).thread_count, 1);
}

TEST_F(ThreadPoolTest, TasksRunInOrderOnTheirOwnCopyOfTheArgument)
{
	pool_ = thread_pool_init(1, 1);
	ASSERT_NE(pool_, nullptr);
	start_gated(0);
	int32_t value = 7;
	ASSERT_EQ(thread_pool_add_task(pool_, record_task, &value), 0);
	value = 8;	// after the call: the queued task keeps 7
	for (int32_t id = 1; id <= 4; id++)
		ASSERT_EQ(add(id, record_task), 0);
	s_open[0] = true;
	ASSERT_TRUE(wait_until([] { return ran().size() == 6; }, 5s));
	EXPECT_EQ(ran(), (std::vector<int32_t>{0, 7, 1, 2, 3, 4}));
}

TEST_F(ThreadPoolTest, RefusesAMissingPoolOrOperation)
{
	int32_t v = 1;
	EXPECT_EQ(thread_pool_add_task(nullptr, record_task, &v), -1);
	pool_ = thread_pool_init(1, 1);
	EXPECT_EQ(thread_pool_add_task(pool_, nullptr, &v), -1);
	thread_pool_destroy(nullptr);	// does nothing
}

TEST_F(ThreadPoolTest, GrowsWhenTasksPileUpAndTrimsBackToTheMinimum)
{
	pool_ = thread_pool_init(1, 4);
	ASSERT_NE(pool_, nullptr);
	start_gated(0);
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 1; }, 5s));
	ASSERT_EQ(add(1, record_task), 0);
	ASSERT_EQ(add(2, record_task), 0);
	EXPECT_EQ(counts(pool_).thread_count, 1) << "two tasks for one busy worker start none";
	ASSERT_EQ(add(3, record_task), 0);
	EXPECT_EQ(counts(pool_).thread_count, 2) << "the third finds two waiting and starts one";
	ASSERT_TRUE(wait_until([] { return ran().size() == 3; }, 5s));

	s_open[0] = true;
	// Queue drained, workers idle: the surplus worker is asked to end.
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 1; }, 5s));
	EXPECT_TRUE(wait_until([this] { return counts(pool_).pending_exits == 0; }, 5s));
	ASSERT_EQ(add(9, record_task), 0);
	EXPECT_TRUE(wait_until([] { return ran().size() == 5; }, 5s));
}

TEST_F(ThreadPoolTest, EqualMinimumAndMaximumNeverGrowNorTrim)
{
	pool_ = thread_pool_init(2, 2);
	ASSERT_NE(pool_, nullptr);
	start_gated(0);
	start_gated(1);
	for (int32_t id = 2; id < 8; id++)
		ASSERT_EQ(add(id, record_task), 0);
	EXPECT_EQ(counts(pool_).thread_count, 2);
	s_open[0] = true;
	s_open[1] = true;
	ASSERT_TRUE(wait_until([] { return ran().size() == 8; }, 5s));
	std::this_thread::sleep_for(100ms);
	PoolCounts c = counts(pool_);
	EXPECT_EQ(c.live, 2);
	EXPECT_EQ(c.pending_exits, 0);
	EXPECT_EQ(c.queued, 0);
}

// Surplus workers are asked to end while the others stay busy for longer than the reaper's
// pause: exit requests still waiting count as asked, so no second round takes the pool below
// its minimum.
TEST_F(ThreadPoolTest, TrimmingNeverTakesThePoolBelowItsMinimum)
{
	pool_ = thread_pool_init(1, 3);
	ASSERT_NE(pool_, nullptr);
	start_gated(0);					// worker 1 busy
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 1; }, 5s));
	ASSERT_EQ(add(1), 0);
	ASSERT_EQ(add(2), 0);
	ASSERT_EQ(add(3), 0);				// third waiting task: worker 2 starts
	ASSERT_TRUE(wait_until([] { return s_started[1].load(); }, 5s));
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 2; }, 5s));
	ASSERT_EQ(add(4), 0);
	ASSERT_EQ(add(5), 0);				// three waiting for two: worker 3 starts
	ASSERT_TRUE(wait_until([] { return s_started[2].load(); }, 5s));
	ASSERT_EQ(counts(pool_).thread_count, 3);

	// Worker 3 runs 2 to 5 through; then the queue is empty with three workers alive.
	for (int id : {2, 3, 4, 5})
		s_open[id] = true;
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 2; }, 5s)) << "no trimming";
	std::this_thread::sleep_for(1500ms);		// past the reaper's pause, workers 1 and 2 busy
	PoolCounts c = counts(pool_);
	EXPECT_EQ(c.pending_exits, 1);
	EXPECT_EQ(c.queued, 1);

	s_open[0] = true;
	s_open[1] = true;
	ASSERT_TRUE(wait_until([this] { return counts(pool_).live == 1 && counts(pool_).queued == 0; }, 5s));
	std::this_thread::sleep_for(1500ms);
	EXPECT_EQ(counts(pool_).live, 1);
	size_t before = ran().size();
	ASSERT_EQ(add(10, record_task), 0);
	EXPECT_TRUE(wait_until([before] { return ran().size() == before + 1; }, 5s)) << "no worker left";
}

TEST_F(ThreadPoolTest, QueuedTasksStillRunOnceShutdownBegins)
{
	pool_ = thread_pool_init(1, 1);
	ASSERT_NE(pool_, nullptr);
	start_gated(0);
	for (int32_t id = 1; id <= 3; id++)
		ASSERT_EQ(add(id, record_task), 0);
	thread_pool* pool = pool_;
	pool_ = nullptr;
	auto done = std::async(std::launch::async, [pool] { thread_pool_destroy(pool); });
	ASSERT_TRUE(wait_until([pool] { return thread_pool_is_shutdown(pool); }, 5s));
	int32_t late = 99;
	EXPECT_EQ(thread_pool_add_task(pool, record_task, &late), -1) << "accepted while shutting down";
	s_open[0] = true;
	ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
	EXPECT_EQ(ran(), (std::vector<int32_t>{0, 1, 2, 3}));
}

// Destruction right after creation races the workers' and the reaper's first waits: the
// wake-up must never be lost.
TEST_F(ThreadPoolTest, DestroyNeverHangsOnIdleThreads)
{
	for (int i = 0; i < 200; i++) {
		thread_pool* pool = thread_pool_init(1 + i % 3, 4);
		ASSERT_NE(pool, nullptr);
		if (i % 2)
			std::this_thread::yield();
		destroy_or_fail(pool);
	}
}

} // namespace
