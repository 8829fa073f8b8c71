// The one-controller-per-home lock: an exclusive flock on "vehicled.lock" in the data
// directory, taken by main() before anything else and held for the life of the process (the
// kernel releases it when the process ends, however it ends). A second vehicled on the same
// home (by hand beside the service, say) finds it taken and stops before it touches a pin or
// the broker session. Main thread, start-up only.
#pragma once

// 0 when this process holds the lock, or when no lock file can be made (then the missing or
// unwritable data directory is reported by the logging stage that follows; a lock must not
// keep a vehicle from running). -1 when another process holds it, after the line
// "vehicled: another vehicled is running on <home> (pid <n>); this one stops" on standard error.
int instance_lock_take();
