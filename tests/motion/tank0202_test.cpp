// The tank's firing hook and watcher: the drive channel 2 held at neutral from the 11th to the
// 25th 5 ms tick after a press, the tick counter driven directly by the test (the time base
// does not run here); the firing states; the watcher started once; the pool's shutdown ending
// the watcher so that the end of the run completes.
#include "core/thread_pool.h"
#include "app/threads.h"
#include "motion/pin_driver.h"
#include "motion_fixture.h"
#include "test_support.h"
#include "transcript.h"

#include <chrono>
#include <future>
#include <thread>

using namespace motiontest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

int count_of(const std::string& text, const std::string& what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class TankTest : public MotionTest {
protected:
	void SetUp() override
	{
		MotionTest::SetUp();
		start_tick_clock(false);	// the counter moves only when the test stores it
		home_.open_log();
		init(202);
	}
	// The pin command as messaging runs it on the tank.
	void pin_command(int pin, int value)
	{
		pin_value(pin, value);
		pwm_value(pin, value);
		tank_shot_back_stop(pin, value);
	}
	// Drives channel 2 forward (94) and tells whether it is still there after a while.
	bool drive_survives(std::chrono::milliseconds wait)
	{
		drive(202, {1, 1, 200});
		std::this_thread::sleep_for(wait);
		return simboard::pin(2).pwm_value == 94;
	}
	// The watcher passes every millisecond inside the window; a sleeping watcher looks again
	// only after a second, so a bound of half a second tells a woken watcher from one that
	// missed its wake-up.
	bool watcher_holds_neutral(std::chrono::milliseconds bound = 500ms)
	{
		drive(202, {1, 1, 200});
		return wait_until([] { return simboard::pin(2).pwm_value == 75; }, bound);
	}
	TempHome home_;
};

// The pin commands' whole log on the tank, one after the other: other pins switched (the pin
// driver's line where it logs one, then the firing hook's "not pin 27"), the first press on 27
// (the watcher started, once), a release (the driver's line) and a second press (nothing).
TEST_F(TankTest, PinCommandTranscript)
{
	const struct {
		int pin, value;
		testsupport::Transcript expected;
	} steps[] = {
		{5, 1, {{"DEBUG", "非27引脚"}}},
		{6, 1, {{"DEBUG", "pin:6,1"}, {"DEBUG", "非27引脚"}}},
		{27, 1, {{"DEBUG", "线程池打开"}}},
		{27, 0, {{"DEBUG", "pin:27,0"}}},
		{27, 1, {}},
		{5, 0, {{"DEBUG", "pin:5,0"}, {"DEBUG", "非27引脚"}}},
	};
	for (const auto& step : steps) {
		SCOPED_TRACE("pin " + std::to_string(step.pin) + " to " + std::to_string(step.value));
		testsupport::LogTail tail(home_);
		pin_command(step.pin, step.value);
		EXPECT_TRUE(testsupport::same_transcript(step.expected, tail.take()));
	}
}

TEST_F(TankTest, PressHoldsTheDriveAtNeutralOnlyInsideTheWindow)
{
	pin_command(27, 1);
	ASSERT_NE(pool_tank, nullptr);
	EXPECT_EQ(simboard::pin(27).soft_duty, 40);
	EXPECT_EQ(g_device_delay_count.load(), 0);

	EXPECT_TRUE(drive_survives(30ms)) << "held before the window";
	g_device_delay_count = 10;
	// A clock step between the time stamps does not bring in a reverse pulse either.
	shot_device_time_start = shot_device_time_end.load() + 500;
	EXPECT_TRUE(drive_survives(30ms)) << "held at tick 10";

	g_device_delay_count = 11;
	EXPECT_TRUE(watcher_holds_neutral()) << "not held at tick 11";
	g_device_delay_count = 25;
	EXPECT_TRUE(watcher_holds_neutral()) << "not held at tick 25";

	g_device_delay_count = 26;
	std::this_thread::sleep_for(10ms);	// a pass that began before the store may still write
	EXPECT_TRUE(drive_survives(30ms)) << "held after the window";
	g_device_delay_count = 5000;
	EXPECT_TRUE(drive_survives(30ms)) << "held at the cap";
}

TEST_F(TankTest, LaterPressesReopenTheWindowWithoutASecondWatcher)
{
	pin_command(27, 1);
	thread_pool* first = pool_tank;
	g_device_delay_count = 200;	// long after the first shot: the watcher sleeps
	std::this_thread::sleep_for(20ms);
	pin_command(27, 0);
	pin_command(27, 1);
	EXPECT_EQ(pool_tank, first);
	EXPECT_EQ(g_device_delay_count.load(), 0);
	EXPECT_EQ(count_of(home_.log(), "[DEBUG] 线程池打开"), 1);
	// The sleeping watcher was woken by the press: it holds the drive at the next window.
	g_device_delay_count = 12;
	EXPECT_TRUE(watcher_holds_neutral());
}

TEST_F(TankTest, WindowOnTheRealTimeBase)
{
	start_tick_clock(true);
	pin_command(27, 1);
	std::this_thread::sleep_for(200ms);	// window over: the watcher sleeps
	pin_command(27, 1);
	// Driven at the press, held at neutral from about 55 ms to 130 ms, free afterwards.
	EXPECT_TRUE(watcher_holds_neutral());
	ASSERT_TRUE(wait_until([] { return g_device_delay_count.load() > 30; }, 2000ms));
	std::this_thread::sleep_for(5ms);
	EXPECT_TRUE(drive_survives(30ms));
	start_tick_clock(false);
}

TEST_F(TankTest, ReleaseCentresTheDriveAtOnce)
{
	pin_command(27, 1);
	drive(202, {1, 1, 200});
	simboard::clear_history();
	pin_command(27, 0);
	auto w = writes();
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(w[0], "softPwmWrite 27 0");
	EXPECT_EQ(simboard::pin(2).pwm_value, 75);
}

TEST_F(TankTest, FirstEventARelease_LaterPressesStartNoWatcher)
{
	drive(202, {1, 2, 200});
	pin_command(27, 0);
	EXPECT_EQ(simboard::pin(2).pwm_value, 75);
	pin_command(27, 1);
	EXPECT_EQ(pool_tank, nullptr);
	EXPECT_EQ(g_device_delay_count.load(), 0);
	EXPECT_EQ(count_of(home_.log(), "线程池打开"), 0);
}

TEST_F(TankTest, OtherPinsOnlySwitchTheirOutput)
{
	g_device_delay_count = 3;
	pin_command(5, 1);
	EXPECT_EQ(simboard::pin(5).soft_duty, 30);
	EXPECT_EQ(pool_tank, nullptr);
	EXPECT_EQ(g_device_delay_count.load(), 3);
	EXPECT_NE(home_.log().find("[DEBUG] 非27引脚"), std::string::npos);
	pin_command(6, 1);
	EXPECT_EQ(simboard::pin(6).level, 1);
	EXPECT_EQ(count_of(home_.log(), "[DEBUG] 非27引脚"), 2);
}

TEST_F(TankTest, EndOfRunEndsTheWatcherWhereverItIs)
{
	for (int32_t ticks : {0, 15, 300}) {
		SCOPED_TRACE("ticks " + std::to_string(ticks));
		fresh_board();
		init(202);
		pin_command(27, 1);
		ASSERT_NE(pool_tank, nullptr);
		g_device_delay_count = ticks;
		std::this_thread::sleep_for(5ms);
		auto closed = std::async(std::launch::async, [] { device_end_close(202); });
		ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "the close hangs";
		EXPECT_EQ(pool_tank, nullptr);
		// The watcher is gone: the window no longer holds the drive.
		g_device_delay_count = 15;
		EXPECT_TRUE(drive_survives(20ms));
	}
}

TEST_F(TankTest, StopLeavesTheWatcherRunning)
{
	pin_command(27, 1);
	device_stop(202);
	EXPECT_EQ(simboard::pin(27).soft_duty, 0);
	g_device_delay_count = 20;
	EXPECT_TRUE(watcher_holds_neutral());
}

TEST(TankClockTest, MillisecondsOfTheWallClock)
{
	int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::system_clock::now().time_since_epoch()).count();
	int64_t ms = get_current_time_millis();
	int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::system_clock::now().time_since_epoch()).count();
	EXPECT_GE(ms, before - 1);
	EXPECT_LE(ms, after + 1);
}

} // namespace
