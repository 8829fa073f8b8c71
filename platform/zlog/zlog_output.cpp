// File outputs: the one descriptor of each log file (O_APPEND, created with the configured
// permissions), one write per record under the file's lock, the daily renaming to
// "<file>.<YYYYMMDD>" with the deletion of expired archives, the space limit of a daily file
// with its archives (early numbered archives, oldest deleted first), and the rotation by size.
#include "zlog_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zlog {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without any time zone.
long days_from_civil(long y, unsigned m, unsigned d)
{
	y -= m <= 2;
	const long era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = static_cast<unsigned>(y - era * 400);
	const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<long>(doe) - 719468;
}

bool exists(const std::string& path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

void make_parent_dirs(const std::string& path)
{
	for (size_t i = 1; i < path.size(); i++) {
		if (path[i] != '/')
			continue;
		std::string prefix = path.substr(0, i);
		if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
			return;
	}
}

// "20261221" (exactly eight digits) as a civil day number; false for anything else.
bool parse_day(const char* s, long* day)
{
	for (int i = 0; i < 8; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
	}
	long y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
	unsigned m = static_cast<unsigned>((s[4] - '0') * 10 + (s[5] - '0'));
	unsigned d = static_cast<unsigned>((s[6] - '0') * 10 + (s[7] - '0'));
	if (m < 1 || m > 12 || d < 1 || d > 31)
		return false;
	*day = days_from_civil(y, m, d);
	return true;
}

// An archive's suffix after "<file>.": "YYYYMMDD" (number 0) or "YYYYMMDD.<n>".
bool archive_day(const char* suffix, long* day, long* number)
{
	if (strlen(suffix) < 8 || !parse_day(suffix, day))
		return false;
	const char* rest = suffix + 8;
	*number = 0;
	if (*rest == '\0')
		return true;
	if (*rest != '.' || rest[1] == '\0' || strlen(rest + 1) > 9)
		return false;
	long n = 0;
	for (rest++; *rest; rest++) {
		if (*rest < '0' || *rest > '9')
			return false;
		n = n * 10 + (*rest - '0');
	}
	*number = n;
	return true;
}

} // namespace

file_output::file_output(std::string path, rotation rot, mode_t perms, long long space_limit)
	: path_(std::move(path)), rot_(rot), perms_(perms), space_limit_(space_limit > 0 ? space_limit : 0)
{
}

file_output::~file_output()
{
	if (fd_ >= 0)
		close(fd_);
}

bool file_output::open_at_start(std::string* why)
{
	struct timespec now = clock_now();
	std::lock_guard<std::mutex> guard(lock_);
	if (!open_file(now.tv_sec, why)) {
		failed_at_ = now.tv_sec;
		reported_ = true;
		return false;
	}
	if (rot_.kind == rotation_kind::daily) {
		scan_archives();
		remove_expired(now.tv_sec);
		make_room(0);
	}
	return true;
}

bool file_output::open_file(time_t now, std::string* why)
{
	const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
	int fd = ::open(path_.c_str(), flags, perms_);
	if (fd < 0 && errno == ENOENT) {
		make_parent_dirs(path_);
		fd = ::open(path_.c_str(), flags, perms_);
	}
	if (fd < 0) {
		*why = strerror(errno);
		return false;
	}
	struct stat st;
	if (fstat(fd, &st) != 0)
		st = {};
	fd_ = fd;
	size_ = st.st_size;
	// A file that already holds records of an earlier day belongs to that day: it is renamed
	// at its first record of today.
	if (rot_.kind == rotation_kind::daily)
		set_day(size_ > 0 && st.st_mtime < now ? st.st_mtime : now);
	return true;
}

void file_output::set_day(time_t t)
{
	struct tm tm;
	localtime_r(&t, &tm);
	day_ = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
	tm.tm_mday += 1;
	tm.tm_hour = 0;
	tm.tm_min = 0;
	tm.tm_sec = 0;
	tm.tm_isdst = -1;
	day_end_ = mktime(&tm);
}

time_t day_end_after(time_t t)
{
	// Kept for the day at hand: mktime reads the time zone file's state (a stat) at every
	// call, and the writer asks once per batch. A zone changed meanwhile counts from the next
	// day on.
	thread_local time_t t_start = 1, t_end = 0; // the local day [start, end) last computed
	if (t >= t_start && t < t_end)
		return t_end;
	struct tm tm;
	localtime_r(&t, &tm);
	tm.tm_hour = 0;
	tm.tm_min = 0;
	tm.tm_sec = 0;
	tm.tm_isdst = -1;
	struct tm next = tm;
	next.tm_mday += 1;
	const time_t start = mktime(&tm);
	const time_t end = mktime(&next);
	if (start != -1 && end != -1 && start <= t && t < end) {
		t_start = start;
		t_end = end;
	}
	return end;
}

long long file_output::room()
{
	std::lock_guard<std::mutex> guard(lock_);
	long long room = LLONG_MAX;
	if (rot_.kind == rotation_kind::size)
		room = rot_.bytes - size_;
	if (space_limit_ > 0)
		room = std::min(room, space_limit_ / 4 - size_);
	return room;
}

bool file_output::current(long long* size, uint64_t* ino)
{
	std::lock_guard<std::mutex> guard(lock_);
	struct stat st;
	if (fd_ < 0 || fstat(fd_, &st) != 0)
		return false;
	*size = st.st_size;
	*ino = st.st_ino;
	return true;
}

void file_output::write(const char* data, size_t len, const struct timespec& now,
			const std::function<void(int64_t size, uint64_t ino)>& before_write)
{
	std::lock_guard<std::mutex> guard(lock_);
	if (fd_ < 0) {
		// Opening failed before (strict init off, or a failed rotation): try again once a
		// second, and say so only the first time.
		if (now.tv_sec == failed_at_)
			return;
		std::string why;
		if (!open_file(now.tv_sec, &why)) {
			if (!reported_)
				report("cannot open \"%s\": %s", path_.c_str(), why.c_str());
			reported_ = true;
			failed_at_ = now.tv_sec;
			return;
		}
		reported_ = false;
	}
	if (rot_.kind == rotation_kind::daily && now.tv_sec >= day_end_)
		rotate_daily(now.tv_sec);
	else if (rot_.kind == rotation_kind::size && size_ > 0 && size_ + static_cast<long long>(len) > rot_.bytes)
		rotate_size(now.tv_sec);
	if (fd_ < 0)
		return;
	if (space_limit_ > 0) {
		const long long n = static_cast<long long>(len);
		if (size_ > 0 && size_ + n > space_limit_ / 4 && now.tv_sec != early_failed_at_) {
			rotate_early(now.tv_sec);
			if (fd_ < 0)
				return;
		}
		if (archived_ + size_ + n > space_limit_)
			make_room(n);
	}

	if (before_write) {
		struct stat st;
		if (fstat(fd_, &st) == 0)
			before_write(st.st_size, st.st_ino);
	}
	// One write(2) per record; the loop only continues a write that a signal or a full disk
	// cut short, still under the lock, so no other record can come between.
	size_t done = 0;
	while (done < len) {
		ssize_t n = ::write(fd_, data + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (!write_failed_)
				report("cannot write \"%s\": %s", path_.c_str(), n < 0 ? strerror(errno) : "nothing written");
			write_failed_ = true;
			break;
		}
		done += static_cast<size_t>(n);
	}
	if (done == len)
		write_failed_ = false;
	size_ += static_cast<long long>(done);
}

void file_output::reopen_after_rename(time_t now)
{
	close(fd_);
	fd_ = -1;
	std::string why;
	if (!open_file(now, &why)) {
		report("cannot open \"%s\": %s", path_.c_str(), why.c_str());
		reported_ = true;
		failed_at_ = now;
	}
}

void file_output::rotate_daily(time_t now)
{
	// The new day and the archives kept go by the clock: a record dated later (salvaged from
	// a process whose clock ran ahead, or made up) must neither make the file a day of the
	// future nor delete the history.
	const time_t today = std::min(now, clock_now().tv_sec);
	if (size_ == 0) {
		// Nothing was written on the old day: no archive for it.
		set_day(today);
		return;
	}
	std::string target = archive_name(false);
	if (rename(path_.c_str(), target.c_str()) != 0)
		report("cannot rename \"%s\" to \"%s\": %s", path_.c_str(), target.c_str(), strerror(errno));
	reopen_after_rename(now);
	// The new day starts now, also when the renaming failed (then it is tried again the next
	// day instead of at every record).
	set_day(today);
	scan_archives();
	remove_expired(today);
}

// The file has reached a quarter of the space limit within its day: it goes into the next
// numbered archive of that day, so that the oldest part can be deleted on its own later.
void file_output::rotate_early(time_t now)
{
	std::string target = archive_name(true);
	if (rename(path_.c_str(), target.c_str()) != 0) {
		// Tried again a second later and said only the first time; meanwhile the oldest
		// archives make room for the growing file.
		if (early_failed_at_ < 0)
			report("cannot rename \"%s\" to \"%s\": %s", path_.c_str(), target.c_str(), strerror(errno));
		early_failed_at_ = now;
		return;
	}
	early_failed_at_ = -1;
	const int day = day_;
	const time_t day_end = day_end_;
	reopen_after_rename(now);
	// The new file goes on with the same day.
	day_ = day;
	day_end_ = day_end;
	scan_archives();
}

// The next archive of the file's day: the unnumbered "<file>.<YYYYMMDD>" when the day has
// none yet and numbered is false, else "<file>.<YYYYMMDD>.<n>" after the day's highest number.
std::string file_output::archive_name(bool numbered) const
{
	char day[16];
	snprintf(day, sizeof day, "%08d", day_);
	const std::string base = path_ + "." + day;
	long y = day_ / 10000;
	long civil = days_from_civil(y, static_cast<unsigned>(day_ / 100 % 100), static_cast<unsigned>(day_ % 100));
	long next = 0;
	bool any = false;
	for (const archive& a : archives_) {
		if (a.day == civil) {
			any = true;
			next = std::max(next, a.n);
		}
	}
	if (!numbered && !any && !exists(base))
		return base;
	// Beyond what the scan saw, a name may be taken by something that is not an archive of
	// ours (a directory, a link): skip it.
	std::string target;
	for (long n = next + 1; n < next + 1000; n++) {
		target = base + "." + std::to_string(n);
		if (!exists(target))
			break;
	}
	return target;
}

// Reads the daily archives of this file from its directory: plain files only, never a link
// or a directory of that name. Sorted oldest first.
void file_output::scan_archives()
{
	archives_.clear();
	archived_ = 0;
	size_t slash = path_.rfind('/');
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
	std::string prefix = (slash == std::string::npos ? path_ : path_.substr(slash + 1)) + ".";

	DIR* d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent* e = readdir(d)) {
		if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
			continue;
		long day = 0;
		long n = 0;
		if (!archive_day(e->d_name + prefix.size(), &day, &n))
			continue;
		struct stat st;
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
			continue;
		std::string name = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
		archives_.push_back(archive{std::move(name), day, n, static_cast<long long>(st.st_size)});
		archived_ += st.st_size;
	}
	closedir(d);
	std::sort(archives_.begin(), archives_.end(), [](const archive& a, const archive& b) {
		return a.day != b.day ? a.day < b.day : a.n < b.n;
	});
}

// Deletes the oldest archives until the file, its archives and len more bytes fit in the
// space limit, or no archive is left.
void file_output::make_room(long long len)
{
	if (space_limit_ <= 0)
		return;
	size_t gone = 0;
	while (gone < archives_.size() && archived_ + size_ + len > space_limit_) {
		const archive& a = archives_[gone++];
		if (unlink(a.name.c_str()) != 0 && errno != ENOENT)
			report("cannot delete \"%s\": %s", a.name.c_str(), strerror(errno));
		archived_ -= a.size;
	}
	archives_.erase(archives_.begin(), archives_.begin() + static_cast<long>(gone));
}

void file_output::rotate_size(time_t now)
{
	std::string target = path_ + ".1";
	bool renamed = rename(path_.c_str(), target.c_str()) == 0;
	if (!renamed)
		report("cannot rename \"%s\" to \"%s\": %s", path_.c_str(), target.c_str(), strerror(errno));
	reopen_after_rename(now);
	if (!renamed)
		size_ = 0; // the next try after another full size, not at every record
}

// Deletes the archives (as last scanned) whose day, by their names, lies more than the kept
// days before the day of now (the clock's time, never a record's).
void file_output::remove_expired(time_t now)
{
	struct tm tm;
	localtime_r(&now, &tm);
	const long cutoff = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
					    static_cast<unsigned>(tm.tm_mday)) - rot_.days;
	size_t gone = 0;
	while (gone < archives_.size() && archives_[gone].day < cutoff) {
		const archive& a = archives_[gone++];
		unlink(a.name.c_str());
		archived_ -= a.size;
	}
	archives_.erase(archives_.begin(), archives_.begin() + static_cast<long>(gone));
}

} // namespace zlog
