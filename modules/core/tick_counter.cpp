// Tick counters derived from the monotonic clock once the time base runs.
#include "core/tick_counter.h"

#include <ctime>

namespace {

constexpr int64_t TICK_NS = 5000000; // the time base's 5 ms

std::atomic<bool> s_clock_running{false};
// Tick at which the clock last started. A value stored before then (the start values, or a
// store while the clock stood) counts from here, not from its older time stamp, so 12000
// reads 12001 one tick after the time base starts instead of jumping to the cap.
std::atomic<int64_t> s_clock_start{0};

} // namespace

void start_tick_clock(bool running)
{
	if (running)
		s_clock_start.store(tick_now(), std::memory_order_relaxed);
	s_clock_running.store(running, std::memory_order_relaxed);
}

bool tick_clock_running()
{
	return s_clock_running.load(std::memory_order_relaxed);
}

int64_t tick_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) / TICK_NS;
}

int32_t TickCounter::value_at(uint64_t state, int64_t now) const
{
	int32_t value = static_cast<int32_t>(state & VALUE_MASK);
	if (value >= cap_ || !tick_clock_running())
		return value;
	int64_t stamp = static_cast<int64_t>(state >> VALUE_BITS);
	int64_t start = s_clock_start.load(std::memory_order_relaxed);
	int64_t since = now - (stamp > start ? stamp : start);
	int64_t derived = value + (since > 0 ? since : 0);
	return derived >= cap_ ? cap_ : static_cast<int32_t>(derived);
}

int32_t TickCounter::load(std::memory_order) const
{
	return value_at(state_.load(std::memory_order_relaxed), tick_now());
}

void TickCounter::store(int32_t value, std::memory_order)
{
	if (value < 0)
		value = 0;
	if (value > cap_)
		value = cap_;
	state_.store(pack(tick_now(), value), std::memory_order_relaxed);
}

int32_t TickCounter::fetch_add(int32_t delta, std::memory_order)
{
	uint64_t old_state = state_.load(std::memory_order_relaxed);
	for (;;) {
		int64_t now = tick_now();
		int32_t old_value = value_at(old_state, now);
		int64_t next = static_cast<int64_t>(old_value) + delta;
		int32_t stored = next < 0 ? 0 : next > cap_ ? cap_ : static_cast<int32_t>(next);
		if (state_.compare_exchange_weak(old_state, pack(now, stored), std::memory_order_relaxed))
			return old_value;
	}
}
