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

// Called before the calling thread pauses: by each delay_* call before it sleeps and by the
// command runner before it starts a command and waits for it. The logging front-end installs
// the writing of the thread's gathered log records here, so that no record waits through a
// pause (or is lost with a command that reboots). nullptr removes it.
using delay_pause_hook_fn = void (*)();
void delay_set_pause_hook(delay_pause_hook_fn hook);
// Runs the hook, if one is installed.
void delay_before_pause();
