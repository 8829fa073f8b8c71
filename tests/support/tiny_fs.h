// A tiny file system for full-card tests: a tmpfs of a few KiB mounted on a fresh temporary
// directory (needs root; tests skip when it cannot be mounted), unmounted and removed when
// destroyed. fill() takes every free byte, so the next write on it fails with ENOSPC.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

class TinyFs {
public:
	explicit TinyFs(size_t kib = 64);
	~TinyFs();
	TinyFs(const TinyFs&) = delete;
	TinyFs& operator=(const TinyFs&) = delete;

	bool mounted() const { return mounted_; }
	const std::string& dir() const { return dir_; }
	std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
	// Fills the free space with the file ".filler"; unfill() removes it again.
	void fill();
	void unfill();

private:
	std::string dir_;
	bool mounted_ = false;
};

} // namespace testsupport
