// The one runner of external commands (nmcli, ping, pactl, ffplay, su, xdotool, sudo, ...).
// Every outside value that goes into a command line passes through shell_quote(), which makes
// it one literal word for /bin/sh whatever it holds. Output is captured up to a bound. Results
// are raw wait statuses, as system() gives them. Commands get the controller's environment
// without its secret settings (SECRET_SETTINGS in settings.h). Called from the MQTT, status,
// camera and audio threads; nothing else in the controller calls system() or popen().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Largest output kept by command_capture unless the caller asks for less.
constexpr std::size_t COMMAND_OUTPUT_MAX = 64 * 1024;

// Quotes value as one literal shell word: 'it'\''s' style. Quoting does not stop the program
// from reading a word that begins with "-" as an option; callers that pass outside values
// where an option may stand put "--" before them or refuse such values.
std::string shell_quote(std::string_view value);

// Runs cmdline through /bin/sh -c and waits for it. Returns the raw wait status, or -1
// when the shell could not be started or the command was ended by the thread's bound
// (command_bound_thread): a command that did not run to its end counts as one that could not
// run, so every caller takes its "cannot be started" path for it.
int command_system(const std::string& cmdline);

// As command_system, with standard output captured into output (cut at max_output bytes;
// the rest is read and discarded so the command never blocks on a full pipe). With -1 the
// output is empty: what a command ended by the bound printed is a cut-short answer.
int command_capture(const std::string& cmdline, std::string& output,
		    std::size_t max_output = COMMAND_OUTPUT_MAX);

// Starts cmdline through /bin/sh -c without waiting. Returns the child's pid or -1.
// The caller reaps it (waitpid).
pid_t command_start(const std::string& cmdline);

// A bound on the commands that the calling thread runs with command_system and
// command_capture: one that has not ended after `seconds` is ended (SIGTERM to its process
// group, SIGKILL two seconds later), report is told the tool's name, and the caller gets -1.
// 0 seconds: no bound (the default of every thread). The MQTT thread sets it, since a tool that
// never ends would hold every message behind it for good; so do the status thread (its Wi-Fi
// check at start would stop the heartbeats) and the main thread during start-up (pactl). The
// camera thread's browser and the audio thread's player run unbounded.
using command_overrun_fn = void (*)(const char* tool, int seconds);
void command_bound_thread(int seconds, command_overrun_fn report);

// From the SIGTERM of an overrunning tool to its SIGKILL.
constexpr int COMMAND_KILL_GRACE_MS = 2000;
// The longest a command bounded to seconds can hold its thread: the bound and the grace.
constexpr int64_t command_bound_us(int seconds)
{
	return (static_cast<int64_t>(seconds) * 1000 + COMMAND_KILL_GRACE_MS) * 1000;
}

// The exit code of a wait status as the shell reports it ($?): the exit status, 128 + signal
// for a killed command, -1 when the status is -1.
int command_exit_code(int wait_status);
