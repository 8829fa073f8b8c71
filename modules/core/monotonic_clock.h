// The monotonic clock in the units its callers count in: the drive watchdog's and systemd's
// timings (microseconds) and the MQTT loop's check for a wait that found the socket readable
// at once (nanoseconds). Never set back, unlike the wall clock that the log stamps with.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t monotonic_us()
{
	return monotonic_ns() / 1000;
}
