// Fuzz target: the next start's reading of a record buffer's file that a former process left
// (checks, salvage into the log file with its daily renaming, or setting the file aside). The
// input is the file; unless its first byte is odd, the header's identifying fields are made
// those of a ring of 4 KiB, so that the records behind them are reached.
#include "fuzz_support.h"

#include "zlog_internal.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string s_shm;
std::string s_log_dir;
std::string s_conf;
std::string s_ring;

void fixed_clock(struct timespec* now)
{
	now->tv_sec = 1767225600; // 2026-01-01
	now->tv_nsec = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	const std::string& home = fuzzsupport::fuzz_setup();
	s_shm = home + "/shm";
	s_log_dir = home + "/log";
	mkdir(s_shm.c_str(), 0700);
	mkdir(s_log_dir.c_str(), 0755);
	s_conf = home + "/zlog-ring.conf";
	fuzzsupport::put_file(s_conf, "[formats]\nf = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.* \"" +
					      s_log_dir + "/log.log\", 30D; f\n");
	s_ring = zlog::ring::file_name(s_shm, s_log_dir + "/log.log");
	zlog_set_clock_for_test(fixed_clock);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string file(reinterpret_cast<const char*>(data), size);
	if (size > 0 && (data[0] & 1) == 0) {
		file.resize(4096 + 4096, '\0');
		zlog::ring_header h{};
		memcpy(&h, file.data(), sizeof h);
		h.magic = 0x31474e52474f4c5aULL;
		h.version = 1;
		h.data_offset = 4096;
		h.capacity = 4096;
		memcpy(file.data(), &h, sizeof h);
	}
	int fd = ::open(s_ring.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
		__builtin_trap();
	fchmod(fd, 0600);
	close(fd);
	// Salvage only (a buffer of 0 bytes): no writer thread per input.
	zlog_set_buffer(s_shm.c_str(), 0);
	if (zlog_init(s_conf.c_str()) == 0)
		zlog_fini();
	fuzzsupport::empty_dir(s_shm);
	fuzzsupport::empty_dir(s_log_dir);
	return 0;
}
