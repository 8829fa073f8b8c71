// Sleep functions: one relative sleep per call, the remainder discarded, failures ignored.
#include "core/delay.h"

#include "core/progress.h"

#include <atomic>

namespace {

void nanosleep_sleeper(const struct timespec& request)
{
	nanosleep(&request, nullptr);
}

std::atomic<delay_sleeper_fn> s_sleeper{nanosleep_sleeper};
std::atomic<delay_pause_hook_fn> s_pause_hook{nullptr};

void sleep_for(time_t sec, long nsec)
{
	delay_before_pause();
	struct timespec request{};
	request.tv_sec = sec;
	request.tv_nsec = nsec;
	bool was_busy = progress_step_begin(PROGRESS_SLEEP, static_cast<int64_t>(sec) * 1000000 + nsec / 1000);
	s_sleeper.load(std::memory_order_relaxed)(request);
	progress_step_end(was_busy);
}

} // namespace

// Whole seconds go into the seconds field: nanosleep refuses a nanosecond field of a second
// or more, and the sleep would not happen at all.
void delay_ms(int n)
{
	sleep_for(n / 1000, static_cast<long>(n % 1000) * 1000000L);
}

void delay_s(int n)
{
	sleep_for(n, 0);
}

void delay_us(int n)
{
	sleep_for(n / 1000000, static_cast<long>(n % 1000000) * 1000L);
}

void delay_set_sleeper(delay_sleeper_fn sleeper)
{
	s_sleeper.store(sleeper ? sleeper : nanosleep_sleeper, std::memory_order_relaxed);
}

void delay_set_pause_hook(delay_pause_hook_fn hook)
{
	s_pause_hook.store(hook, std::memory_order_relaxed);
}

void delay_before_pause()
{
	if (delay_pause_hook_fn hook = s_pause_hook.load(std::memory_order_relaxed))
		hook();
}
