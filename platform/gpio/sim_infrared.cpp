// Simulated infrared receiver output: a waveform over a chosen clock.
#include "sim_infrared.h"

namespace simboard {

std::vector<IrSegment> nec_waveform(const std::vector<uint32_t>& values, int64_t gap_ns)
{
	constexpr int64_t US = 1000;
	std::vector<IrSegment> wave;
	for (uint32_t value : values) {
		wave.push_back({1, 9000 * US});
		wave.push_back({0, 4500 * US});
		for (int bit = 31; bit >= 0; bit--) {
			wave.push_back({1, 560 * US});
			wave.push_back({0, ((value >> bit) & 1 ? 1690 : 560) * US});
		}
		wave.push_back({1, 560 * US});
		wave.push_back({0, gap_ns});
	}
	return wave;
}

InfraredSource::InfraredSource(Clock clock, int pin) : clock_(std::move(clock)), pin_(pin) {}

void InfraredSource::play(std::vector<IrSegment> segments, int64_t start_ns)
{
	std::lock_guard<std::mutex> guard(lock_);
	segments_ = std::move(segments);
	start_ns_ = start_ns;
}

int InfraredSource::level_at(int64_t t) const
{
	std::lock_guard<std::mutex> guard(lock_);
	if (t < start_ns_)
		return 0;
	int64_t edge = start_ns_;
	for (const IrSegment& s : segments_) {
		edge += s.ns;
		if (t < edge)
			return s.level;
	}
	return 0;
}

int InfraredSource::drive(int pin)
{
	if (pin != pin_)
		return -1;
	// The board only knows pulling low; a high output is the line left to its pull-up.
	return level_at(clock_()) ? -1 : 0;
}

} // namespace simboard
