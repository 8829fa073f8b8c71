// Sleep functions of the whole controller (delay_ms, delay_s, delay_us): one relative
// nanosleep each, callable from any thread. Tests replace the sleeper through
// delay_set_sleeper() to run timed loops at full speed and to see the sleeps requested;
// production code never touches the seam.
#pragma once

#include <ctime>

void delay_ms(int n);
void delay_s(int n);
void delay_us(int n);

// The sleeper receives the relative time each delay_* call asks for.
using delay_sleeper_fn = void (*)(const struct timespec& request);

// Installs a sleeper (nullptr restores nanosleep). For tests only.
void delay_set_sleeper(delay_sleeper_fn sleeper);
