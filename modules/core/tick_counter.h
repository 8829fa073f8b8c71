// A counter of 5 ms ticks, capped, that other threads read and reset (g_verify_count for the
// token re-verification, g_device_delay_count for the tank's firing window). While the time
// base runs (start_tick_clock(), called by the time base worker), the value is derived from the
// monotonic clock: the value stored at the last reset plus the 5 ms ticks since then, capped.
// So the counters advance with no thread waking 200 times a second. Until the clock runs
// (unit tests), the counter only moves when a caller stores or adds to it. The interface is
// that of the std::atomic<int32_t> it replaces; the memory order arguments are accepted and
// relaxed order is used, since no other data is handed over through these counters.
#pragma once

#include <atomic>
#include <cstdint>

// Starts (or, for tests, stops) deriving every TickCounter from the monotonic clock.
// Called once by the time base worker.
void start_tick_clock(bool running = true);
bool tick_clock_running();

// Current 5 ms tick of the monotonic clock.
int64_t tick_now();

class TickCounter {
public:
	constexpr TickCounter(int32_t initial, int32_t cap)
		: state_(pack(0, initial)), cap_(cap) {}
	TickCounter(const TickCounter&) = delete;
	TickCounter& operator=(const TickCounter&) = delete;

	int32_t load(std::memory_order = std::memory_order_relaxed) const;
	void store(int32_t value, std::memory_order = std::memory_order_relaxed);
	// Adds delta and returns the value before, as std::atomic does.
	int32_t fetch_add(int32_t delta, std::memory_order = std::memory_order_relaxed);
	operator int32_t() const { return load(); }
	TickCounter& operator=(int32_t value)
	{
		store(value);
		return *this;
	}
	int32_t cap() const { return cap_; }

private:
	// One 64-bit word, so that a reader never pairs a new value with an old time stamp:
	// the tick of the last store in the high 44 bits, the stored value in the low 20.
	static constexpr int VALUE_BITS = 20;
	static constexpr uint64_t VALUE_MASK = (uint64_t{1} << VALUE_BITS) - 1;
	static constexpr uint64_t pack(int64_t tick, int32_t value)
	{
		return (static_cast<uint64_t>(tick) << VALUE_BITS) | (static_cast<uint64_t>(value) & VALUE_MASK);
	}
	int32_t value_at(uint64_t state, int64_t now) const;

	std::atomic<uint64_t> state_;
	int32_t cap_;
};
