// The one-controller-per-home lock: an exclusive flock on "vehicled.lock" in the data
// directory, taken by main() before anything else and held for the life of the process (the
// kernel releases it when the process ends, however it ends). A second vehicled on the same
// home (by hand beside the service, say) finds it taken and stops before it touches a pin or
// the broker session; vehicled-neutral, run by the service after every end of a controller,
// takes it too and sets nothing while a controller holds it. Main thread, start-up only.
#pragma once

#include <string>

// 0 when this process holds the lock, or when no lock file can be made (then the missing or
// unwritable data directory is reported by the logging stage that follows; a lock must not
// keep a vehicle from running). -1 when another process holds it, after the line
// "vehicled: another vehicled is running on <home> (pid <n>); this one stops" on standard error.
int instance_lock_take();

enum instance_lock_result {
	INSTANCE_LOCK_TAKEN,    // this process holds it until it ends
	INSTANCE_LOCK_HELD,     // another process holds it; *holder names its pid ("?" if unknown)
	INSTANCE_LOCK_NO_LOCK,  // no lock file can be opened or locked; *holder holds why
};
// Takes the lock without waiting and without a word on any stream, for a caller that says
// itself what each outcome means. Writes this process's pid into the file when taken.
instance_lock_result instance_lock_try(std::string* holder);
