// A simulated infrared receiver on one input pin (wiringPi 6 on the vehicles): it plays a
// waveform of levels over time, read back by digitalRead on that pin. The time comes from a
// clock the test picks: the monotonic clock for real-time use, or the sleep seam's running
// total, so that a receiver timing itself by its sleeps sees exact edges. The receiver's
// output reads 1 during a mark (carrier present) and 0 during a space and when idle. Attached
// by tests only; called under the board's lock.
#pragma once

#include "sim_board.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace simboard {

constexpr int INFRARED_RX_PIN = 6;

// One stretch of the waveform: a level held for ns nanoseconds.
struct IrSegment {
	int level;
	int64_t ns;
	bool operator==(const IrSegment&) const = default;
};

// The NEC frames a remote sends for values: each a 9 ms mark, a 4.5 ms space, 32 bits from bit
// 31 down (a 560 us mark, then a 560 us space for 0 or a 1690 us space for 1) and a closing
// 560 us mark; gap_ns of idle follow every frame.
std::vector<IrSegment> nec_waveform(const std::vector<uint32_t>& values, int64_t gap_ns);

class InfraredSource : public Device {
public:
	using Clock = std::function<int64_t()>;

	explicit InfraredSource(Clock clock = now_ns, int pin = INFRARED_RX_PIN);
	// Plays segments from start_ns on the clock; before and after them the line is idle (0).
	void play(std::vector<IrSegment> segments, int64_t start_ns);

	void on_pin(int, int, int) override {}
	int drive(int pin) override;

	// The level at time t of the clock.
	int level_at(int64_t t) const;

private:
	Clock clock_;
	int pin_;
	mutable std::mutex lock_;
	std::vector<IrSegment> segments_;
	int64_t start_ns_ = 0;
};

} // namespace simboard
