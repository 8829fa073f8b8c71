// The tiny tmpfs of full-card tests.
#include "tiny_fs.h"

#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

TinyFs::TinyFs(size_t kib)
{
	dir_ = make_temp_dir("vehicled-tinyfs");
	std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
	mounted_ = geteuid() == 0 && mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TinyFs::~TinyFs()
{
	if (mounted_ && umount2(dir_.c_str(), 0) != 0)
		umount2(dir_.c_str(), MNT_DETACH);
	remove_tree(dir_);
}

void TinyFs::fill()
{
	int fd = open(path(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	static const char block[4096] = {};
	// Whole pages first, then single bytes for the rest of the last page.
	for (size_t chunk : {sizeof block, size_t{1}}) {
		while (write(fd, block, chunk) == static_cast<ssize_t>(chunk)) {
		}
	}
	close(fd);
}

void TinyFs::unfill()
{
	unlink(path(".filler").c_str());
}

} // namespace testsupport
