// The sleep functions hand nanosleep a valid request: nanosleep refuses a nanosecond field of a
// second or more (EINVAL) and does not sleep, so longer delays must carry whole seconds.
#include "core/delay.h"

#include <gtest/gtest.h>

namespace {

struct timespec s_seen{};

void record(const struct timespec& request)
{
	s_seen = request;
}

TEST(Delay, RequestsCarryWholeSecondsInTheSecondsField)
{
	struct Case {
		void (*call)(int);
		int n;
		time_t sec;
		long nsec;
	};
	const Case cases[] = {
		{delay_ms, 999, 0, 999000000L},
		{delay_ms, 1000, 1, 0},
		{delay_ms, 2500, 2, 500000000L},	// a reconnect pause with its jitter
		{delay_ms, 10000, 10, 0},
		{delay_us, 5, 0, 5000L},
		{delay_us, 1500000, 1, 500000000L},
		{delay_s, 3, 3, 0},
	};
	delay_set_sleeper(record);
	for (const Case& c : cases) {
		s_seen = {};
		c.call(c.n);
		EXPECT_EQ(s_seen.tv_sec, c.sec) << c.n;
		EXPECT_EQ(s_seen.tv_nsec, c.nsec) << c.n;
	}
	delay_set_sleeper(nullptr);
}

} // namespace
