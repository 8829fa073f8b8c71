// A FUSE file system that stalls writes on demand (tests/support/stall_fs/stall_fs.cpp),
// mounted over a directory for a test and unmounted at the end. Used by the end-to-end tests
// of the log's writer thread; needs root, /dev/fuse and the built stall_fs program, and says
// which one is missing otherwise.
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class StallFs {
public:
	StallFs() = default;
	~StallFs();
	StallFs(const StallFs&) = delete;
	StallFs& operator=(const StallFs&) = delete;

	// Mounts the file system at mountpoint (an existing empty directory), mirroring backing.
	// False with the reason in *why when it cannot be had on this machine.
	bool mount(const std::string& backing, const std::string& mountpoint, std::string* why);
	// From now on every write waits; release lets them go on.
	void block();
	void release();
	// Releases, unmounts and ends the program (also done at destruction).
	void unmount();
	// What the program said on standard error ("blocked", "released N").
	std::string log() const;

private:
	pid_t pid_ = -1;
	std::string mountpoint_;
	std::string log_path_;
};

} // namespace testsupport
