// Whole-file writes that survive a full card or a power cut: the new content goes into a
// temporary file beside the target, is synced, and is renamed over the target, whose
// directory is synced too. Until the rename the old file stays as it was; after it the new
// one is complete. Used for every file the controller writes whole (zlog.conf, the identity
// file, device_wifi.conf) from whichever thread writes it; core knows no logging, so the
// caller reports the failure text it gets back.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes content as the whole file at path, created with mode (the umask applies). Returns 0,
// or -1 with errno set and why holding a line such as
// "cannot write /home/x/zlog.conf: No space left on device"; nothing is left behind then.
int atomic_file_write(const std::string& path, std::string_view content, mode_t mode, std::string* why);
