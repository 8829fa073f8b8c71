// The progress marks of a watched thread: each step (a tool run, a sleep) gets its own allowance
// from its start, a sleep its length besides, so a message of many steps is never late for
// their sum; a step beyond its allowance is late, named with what it does; a thread back in its
// idle wait is not watched. Judged with the times handed to progress_stalled, so no real wait
// decides: the thread is held inside each step (a tool reading a FIFO, a sleep through the seam)
// while the test looks.
#include "core/command.h"
#include "core/delay.h"
#include "core/monotonic_clock.h"
#include "core/progress.h"
#include "test_support.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int64_t ALLOWANCE_US = 1000000;
constexpr int64_t SLEEP_S = 100;

TEST(Progress, EachStepOfAWatchedThreadHasItsOwnAllowance)
{
	progress_reset();
	std::string dir = make_temp_dir("vehicled-progress");
	std::string fifo = dir + "/go";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	SleepRecorder sleeps;
	std::mutex lock;
	std::condition_variable changed;
	bool in_sleep = false, wake = false;
	sleeps.set_hook([&](int64_t) {
		std::unique_lock<std::mutex> guard(lock);
		in_sleep = true;
		changed.notify_all();
		changed.wait(guard, [&] { return wake; });
	});
	std::atomic<int64_t> second_tool_us{0}, sleep_us{0};
	std::atomic<bool> done{false};
	std::thread worker([&] {
		progress_watch(PROGRESS_MQTT, "worker", ALLOWANCE_US, false);
		progress_busy();
		command_system("sleep 0.3");
		second_tool_us = monotonic_us();
		command_system("read line < " + shell_quote(fifo));
		sleep_us = monotonic_us();
		delay_s(static_cast<int>(SLEEP_S));
		progress_idle();
		done = true;
	});
	// However the test ends, the worker is let go from its steps and joined.
	struct Release {
		std::function<void()> run;
		~Release() { run(); }
	} release{[&] {
		{
			std::lock_guard<std::mutex> guard(lock);
			wake = true;
			changed.notify_all();
		}
		int end = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
		if (end >= 0 && write(end, "\n", 1) != 1)
			std::perror("fifo");
		if (worker.joinable())
			worker.join();
		if (end >= 0)
			close(end);
	}};

	// In the second tool run, which began 0.3 s after the message: allowed from its own start.
	ASSERT_TRUE(wait_until([&] { return second_tool_us.load() != 0; }, 10s));
	progress_stall stall{};
	EXPECT_FALSE(progress_stalled(second_tool_us + ALLOWANCE_US - 100000, &stall))
		<< stall.name << " late in " << stall.doing << " after " << stall.step_us << " us";
	int64_t now = monotonic_us();
	ASSERT_TRUE(progress_stalled(now + ALLOWANCE_US + 100000, &stall));
	EXPECT_STREQ(stall.name, "worker");
	EXPECT_STREQ(stall.doing, "a tool run");
	EXPECT_EQ(stall.allowed_us, ALLOWANCE_US);
	int end = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(end, 0);
	EXPECT_EQ(write(end, "\n", 1), 1);
	close(end);

	// In a sleep: its length and the allowance.
	{
		std::unique_lock<std::mutex> guard(lock);
		ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return in_sleep; }));
	}
	EXPECT_FALSE(progress_stalled(sleep_us + SLEEP_S * 1000000 + ALLOWANCE_US - 100000, &stall))
		<< stall.name << " late in " << stall.doing << " after " << stall.step_us << " us";
	now = monotonic_us();
	ASSERT_TRUE(progress_stalled(now + SLEEP_S * 1000000 + ALLOWANCE_US + 100000, &stall));
	EXPECT_STREQ(stall.doing, "a sleep");
	{
		std::lock_guard<std::mutex> guard(lock);
		wake = true;
		changed.notify_all();
	}

	// Back in its idle wait, then ended: never late.
	ASSERT_TRUE(wait_until([&] { return done.load(); }, 10s));
	EXPECT_FALSE(progress_stalled(monotonic_us() + 1000 * 1000000LL, nullptr));
	progress_reset();
	remove_tree(dir);
}

} // namespace
