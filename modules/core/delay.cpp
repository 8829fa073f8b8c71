// Sleep functions: one relative sleep per call, the remainder discarded, failures ignored.
#include "core/delay.h"

#include <atomic>

namespace {

void nanosleep_sleeper(const struct timespec& request)
{
	nanosleep(&request, nullptr);
}

std::atomic<delay_sleeper_fn> s_sleeper{nanosleep_sleeper};

void sleep_for(time_t sec, long nsec)
{
	struct timespec request{};
	request.tv_sec = sec;
	request.tv_nsec = nsec;
	s_sleeper.load(std::memory_order_relaxed)(request);
}

} // namespace

void delay_ms(int n)
{
	sleep_for(0, static_cast<long>(n) * 1000000L);
}

void delay_s(int n)
{
	sleep_for(n, 0);
}

void delay_us(int n)
{
	sleep_for(0, static_cast<long>(n) * 1000L);
}

void delay_set_sleeper(delay_sleeper_fn sleeper)
{
	s_sleeper.store(sleeper ? sleeper : nanosleep_sleeper, std::memory_order_relaxed);
}
