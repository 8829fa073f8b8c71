// What the drive benchmarks share: the monotonic clock, the 0101 car's command cycle whose
// channel-21 values map each trace write back to its command, the command text, and the
// reading of the simulated board's trace into apply times.
#pragma once

#include "bench_support.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace benchsupport {

inline int64_t mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void sleep_until_ns(int64_t ns)
{
	struct timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
	clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

inline size_t file_size(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Forward and reverse vals of the 0101 car whose channel-21 values are all distinct and never
// the neutral 75 that the watchdog writes, so the trace's writes map back to commands even
// when one is lost.
struct DriveStep {
	int mode, val, value;
};
inline constexpr DriveStep drive_cycle[] = {
	{1, 50, 71},  {1, 56, 70},  {1, 71, 69},  {1, 76, 68},  {1, 101, 66}, {1, 111, 65}, {1, 121, 64},
	{1, 131, 62}, {1, 141, 60}, {1, 151, 59}, {1, 161, 58}, {1, 171, 57}, {1, 181, 56}, {1, 191, 55},
	{2, 50, 76},  {2, 56, 77},  {2, 66, 78},  {2, 76, 79},  {2, 91, 80},  {2, 111, 81}, {2, 121, 82},
	{2, 131, 83}, {2, 141, 84}, {2, 151, 85}, {2, 161, 86}, {2, 171, 87}, {2, 181, 88}, {2, 191, 89},
};
inline constexpr int64_t DRIVE_CYCLE = sizeof drive_cycle / sizeof drive_cycle[0];

// The type-3 command of step seq of the cycle; with_seq adds the "seq" member that the raw
// subscribers pair their receive times by (the controller ignores it).
inline std::string drive_command(int64_t seq, const std::string& expiry, bool with_seq = true)
{
	const DriveStep& s = drive_cycle[seq % DRIVE_CYCLE];
	return R"({"head":{"message_type":3},"body":{"token":"bench-token","token_time":")" + expiry +
	       (with_seq ? R"(","seq":)" + std::to_string(seq) + "," : std::string(R"(",)")) +
	       R"("pwm_ctrl":{"type":1,"mode":)" + std::to_string(s.mode) + R"(,"val":)" +
	       std::to_string(s.val) + R"(},"pin_setctrl":{}}})";
}

struct TraceWrite {
	int64_t ns;
	int value;
};

// The channel-21 writes of the trace past byte offset from.
inline std::vector<TraceWrite> channel_21_writes(const std::string& path, size_t from)
{
	std::string text = read_text(path);
	std::vector<TraceWrite> out;
	std::istringstream in(text.size() > from ? text.substr(from) : std::string());
	std::string line;
	while (std::getline(in, line)) {
		long long ns;
		int pin, value;
		if (std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &ns, &pin, &value) == 3 && pin == 21)
			out.push_back({ns, value});
	}
	return out;
}

// Maps the writes back to commands first..first+count-1 of the cycle: apply time per command,
// or -1 when none was seen.
inline std::vector<int64_t> match_writes(const std::vector<TraceWrite>& writes, int64_t first, int64_t count)
{
	std::vector<int64_t> applied(static_cast<size_t>(count), -1);
	int64_t next = first;
	for (const TraceWrite& w : writes) {
		for (int64_t k = next; k < next + DRIVE_CYCLE && k < first + count; k++) {
			if (drive_cycle[k % DRIVE_CYCLE].value == w.value) {
				applied[static_cast<size_t>(k - first)] = w.ns;
				next = k + 1;
				break;
			}
		}
	}
	return applied;
}

// Apply time of commands first..first+count-1 from the trace past byte offset from.
inline std::vector<int64_t> applied_times(const std::string& trace, size_t from, int64_t first, int64_t count)
{
	return match_writes(channel_21_writes(trace, from), first, count);
}

} // namespace benchsupport
