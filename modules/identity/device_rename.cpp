// Device rename with backup: the identity file is moved (copied and deleted across file
// systems), never deleted before its backup exists.
#include "identity/device_rename.h"

#include "core/atomic_file.h"
#include "core/command.h"
#include "core/settings.h"
#include "logger/mylog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t PATH_LIMIT = 1024;      // directory paths and move destinations
constexpr std::size_t BACKUP_NAME_MAX = 255;  // one directory entry
constexpr std::size_t COPY_CHUNK = 1024;
constexpr std::size_t COPY_MAX = 1024 * 1024; // an identity file is a line; a backup copy is no archive

// A failure that the log on the same full card may not keep: on standard error too.
void report_both(const std::string& line)
{
	my_zlog_error("%s", line.c_str());
	std::fprintf(stderr, "vehicled: %s\n", line.c_str());
}

} // namespace

bool file_exists(const char* path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

bool remove_file(const char* path)
{
	if (remove(path) == 0)
		return true;
	my_zlog_warn("删除文件失败: %s", path);
	return false;
}

int create_directory_if_not_exists(const char* path)
{
	std::size_t len = std::strlen(path);
	if (len >= PATH_LIMIT) {
		my_zlog_error("路径过长: %s", path);
		return -1;
	}
	std::string dir(path, len);
	if (dir.empty() || dir.back() != '/')
		dir.push_back('/');
	for (std::size_t i = 1; i < dir.size(); i++) {
		if (dir[i] != '/')
			continue;
		std::string prefix = dir.substr(0, i);
		if (file_exists(prefix.c_str()))
			continue;
		if (mkdir(prefix.c_str(), 0755) != 0) {
			my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), std::strerror(errno));
			return -1;
		}
		my_zlog_debug("已创建目录: %s", prefix.c_str());
	}
	return 0;
}

int copy_file(const char* source, const char* destination)
{
	FILE* in = std::fopen(source, "rb");
	if (!in) {
		my_zlog_warn("无法打开源文件: %s", source);
		return -1;
	}
	std::string content;
	char chunk[COPY_CHUNK];
	bool read_failed = false;
	for (;;) {
		std::size_t n = std::fread(chunk, 1, sizeof chunk, in);
		if (n == 0) {
			read_failed = std::ferror(in) != 0;
			break;
		}
		content.append(chunk, n);
		if (content.size() > COPY_MAX) {
			read_failed = true;
			break;
		}
	}
	std::fclose(in);
	if (read_failed) {
		my_zlog_warn("无法打开源文件: %s", source);
		return -1;
	}
	// Written whole: a copy cut short by a full card leaves no partial file that a later
	// start could read a wrong identifier from. The source is deleted only after it.
	std::string why;
	if (atomic_file_write(destination, content, 0666, &why) != 0) {
		if (why.rfind("cannot create", 0) == 0)
			my_zlog_warn("无法打开目标文件: %s", destination);
		else
			my_zlog_warn("写入文件出错: %s", destination);
		my_zlog_warn("%s", why.c_str());
		return -1;
	}
	return 0;
}

int rename_and_move_file(const char* source, const char* name, const char* directory)
{
	std::string destination = std::string(directory) + "/" + name;
	if (destination.size() >= PATH_LIMIT) {
		// A cut destination would name another file.
		my_zlog_warn("移动文件失败: %s", std::strerror(ENAMETOOLONG));
		return -1;
	}
	const char* dest = destination.c_str();
	my_zlog_debug("尝试移动文件: %s -> %s", source, dest);
	if (rename(source, dest) == 0) {
		my_zlog_debug("文件已移动至 %s", dest);
		return 0;
	}
	int err = errno;
	my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, dest, std::strerror(err));
	if (err != EXDEV) {
		my_zlog_warn("移动文件失败: %s", std::strerror(err));
		return -1;
	}
	if (copy_file(source, dest) != 0) {
		my_zlog_warn("复制文件失败: %s -> %s", source, dest);
		return -1;
	}
	if (unlink(source) != 0) {
		my_zlog_warn("删除源文件失败: %s", source);
		return -1;
	}
	my_zlog_debug("跨文件系统移动成功: %s", dest);
	return 0;
}

namespace {

void sync_directory(const std::string& dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

// The end of a write whose temporary file was prepared (or failed to be): the rename into
// place, then (outside the window) the sync of also_sync, the lines and the reboot. why is
// empty when the preparation worked.
int finish_device_id(const char* path, const std::string& tmp, std::string why, const std::string& also_sync)
{
	bool written = why.empty() && atomic_file_commit(tmp, path, &why) == 0;
	if (!also_sync.empty())
		sync_directory(also_sync);
	if (written) {
		my_zlog_debug("成功写入设备ID到 %s", path);
		my_log_drain(); // the records so far reach the card before the board goes down
		command_system("sudo reboot");
		return 0;
	}
	my_zlog_error("无法写入文件: %s", path);
	report_both("rename: " + why + "; no reboot");
	return -1;
}

} // namespace

int write_device_id(const char* path, const char* text)
{
	// Written whole: on a full card the write fails here, before any reboot, instead of
	// leaving an empty identity file behind.
	std::string tmp, why;
	atomic_file_prepare(path, text, 0666, &tmp, &why);
	return finish_device_id(path, tmp, why, "");
}

int device_changename_back(const char* date, const char* id)
{
	if (!date || !id) {
		my_zlog_warn("改名消息缺少 \"date\" 或 \"id\"");
		return -1;
	}
	const std::string identity = home_path("Deviceld.txt");
	if (!file_exists(identity.c_str())) {
		my_zlog_warn("设备文件不存在: %s", identity.c_str());
		return 0;
	}
	my_zlog_debug("设备文件存在，准备备份");
	const std::string backup_dir = home_path("deviceback");
	if (create_directory_if_not_exists(backup_dir.c_str()) != 0) {
		my_zlog_error("创建备份目录失败");
		return -1;
	}
	std::string name = std::string("Deviceld.txt.") + date;
	if (name.size() > BACKUP_NAME_MAX)
		name.resize(BACKUP_NAME_MAX);
	my_zlog_debug("新文件名: %s", name.c_str());
	// The date only names an entry of the backup directory; a "/" would lead the move
	// elsewhere (a sub-directory, or out of it with "..").
	if (std::strchr(date, '/')) {
		my_zlog_warn("设备文件备份失败");
		return -1;
	}
	// The slow part of the write (the sync) before the move: after the move only a rename
	// is left, so a kill almost never finds the identity file gone. A failed preparation is
	// reported after the move, where the write belongs, and leaves what a failed write leaves.
	std::string tmp, why;
	atomic_file_prepare(identity, id, 0666, &tmp, &why);
	if (rename_and_move_file(identity.c_str(), name.c_str(), backup_dir.c_str()) != 0) {
		atomic_file_discard(tmp);
		my_zlog_warn("设备文件备份失败");
		return -1;
	}
	// The backup's entry is synced after the rename into place, outside the window.
	return finish_device_id(identity.c_str(), tmp, why, backup_dir);
}
