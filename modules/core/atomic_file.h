// Whole-file writes that survive a full card, a power cut or a kill: the new content goes into
// a temporary file beside the target, is synced, and is renamed over the target, whose
// directory is synced too. Until the rename the old file stays as it was; after it the new
// one is complete. Used for every file the controller writes whole (zlog.conf, the identity
// file, device_wifi.conf) from whichever thread writes it; core knows no logging, so the
// caller reports the failure text it gets back. A kill can leave a temporary file behind; the
// start-up stage removes those orphans (atomic_file_remove_orphans) before anything reads.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes content as the whole file at path, created with mode (the umask applies). Returns 0,
// or -1 with errno set and why holding a line such as
// "cannot write /home/x/zlog.conf: No space left on device"; nothing is left behind then.
int atomic_file_write(const std::string& path, std::string_view content, mode_t mode, std::string* why);

// The same write in two steps, for a caller that must do the slow part (write and sync)
// before a step that leaves its state half done, and keep only a rename after it.
// prepare: the content written and synced into a new temporary file beside path, whose name
// goes to *tmp. 0, or -1 with errno and why set and nothing left behind.
int atomic_file_prepare(const std::string& path, std::string_view content, mode_t mode, std::string* tmp,
			std::string* why);
// commit: the prepared temporary file renamed over path, then the directory synced. 0, or -1
// with errno and why set and the temporary file removed.
int atomic_file_commit(const std::string& tmp, const std::string& path, std::string* why);
// discard: a prepared temporary file that will not be committed is removed.
void atomic_file_discard(const std::string& tmp);

// Proves that a file can be created beside path without creating path itself: a temporary
// file is made and removed again. 0, or -1 with errno and why set.
int atomic_file_probe(const std::string& path, mode_t mode, std::string* why);

// Removes the temporary files that writes of path left behind when the process writing them
// was killed: every "<dir>/.<name>.tmp.<pid>.<n>" but those this process holds open, whatever
// pid the name carries. With any_suffix, also those of names that begin with "<name>." (the
// dated backups of a file).
// Only for start-up, while no other process writes these files (the single-instance lock).
// Returns how many were removed.
int atomic_file_remove_orphans(const std::string& path, bool any_suffix = false);
