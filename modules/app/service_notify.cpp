// systemd's notify socket protocol in a few lines: one AF_UNIX datagram per state message,
// no library needed.
#include "app/service_notify.h"
#include "core/monotonic_clock.h"
#include "core/progress.h"

#include "logger/mylog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Time of the last watchdog ping; INT64_MIN: none yet, so the first call pings at once.
std::atomic<int64_t> s_last_ping_us{INT64_MIN};

int64_t env_positive(const char* name)
{
	const char* value = std::getenv(name);
	if (!value || !*value)
		return 0;
	char* end = nullptr;
	errno = 0;
	long long parsed = std::strtoll(value, &end, 10);
	if (errno != 0 || *end != '\0' || parsed <= 0)
		return 0;
	return parsed;
}

// The last status text sent and when; the drive watchdog thread is its only writer.
char s_last_status[160];
int64_t s_last_status_us = INT64_MIN;
constexpr int64_t STATUS_REPEAT_US = 60 * 1000000LL;

} // namespace

int service_notify(const char* state)
{
	const char* address = std::getenv("NOTIFY_SOCKET");
	if (!address || !*address)
		return 1;

	struct sockaddr_un sa;
	std::memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	size_t len = std::strlen(address);
	// Abstract names have no terminating zero and take their exact length; a path needs
	// room for its zero. An address that does not fit is refused, never cut.
	if ((address[0] != '/' && address[0] != '@') || len < 2 || len >= sizeof sa.sun_path) {
		errno = EINVAL;
		return -1;
	}
	std::memcpy(sa.sun_path, address, len);
	socklen_t sa_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
	if (address[0] == '@')
		sa.sun_path[0] = '\0';
	else
		sa_len += 1;

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ssize_t sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
			      reinterpret_cast<const struct sockaddr*>(&sa), sa_len);
	int send_errno = errno;
	close(fd);
	errno = send_errno;
	return sent == static_cast<ssize_t>(std::strlen(state)) ? 0 : -1;
}

int service_notify_ready()
{
	int rc = service_notify("READY=1");
	if (rc < 0)
		my_zlog_warn("systemd: READY=1 not sent to NOTIFY_SOCKET (%s)", std::strerror(errno));
	else if (rc == 0)
		my_zlog_debug("systemd: READY=1 sent");
	return rc;
}

int64_t service_watchdog_usec()
{
	int64_t usec = env_positive("WATCHDOG_USEC");
	if (usec == 0)
		return 0;
	// systemd names the process it watches; a child that inherited the variables stays quiet.
	int64_t pid = env_positive("WATCHDOG_PID");
	if (pid != 0 && pid != static_cast<int64_t>(getpid()))
		return 0;
	return usec;
}

namespace {

// Each watched thread that is late (core/progress.h) is said once, and once more when it moves
// again, each under its own name; the drive watchdog thread is the only caller.
bool s_stall_said[PROGRESS_THREADS] = {};
const char* s_stalled_name[PROGRESS_THREADS] = {};

// True while a thread that must make progress has not: systemd is then left to restart us.
bool thread_stalled(int64_t now_us)
{
	progress_stall stall[PROGRESS_THREADS];
	bool late[PROGRESS_THREADS];
	bool any = false;
	for (int i = 0; i < PROGRESS_THREADS; i++) {
		late[i] = progress_thread_stalled(static_cast<progress_thread>(i), now_us, &stall[i]);
		any = any || late[i];
	}
	// Those that move again first, then those that stopped.
	for (int i = 0; i < PROGRESS_THREADS; i++) {
		if (late[i] || !s_stall_said[i])
			continue;
		s_stall_said[i] = false;
		if (any)
			my_zlog_warn("Liveness: %s moves again", s_stalled_name[i]);
		else
			my_zlog_warn("Liveness: %s moves again; systemd's watchdog is fed again", s_stalled_name[i]);
	}
	for (int i = 0; i < PROGRESS_THREADS; i++) {
		if (!late[i] || s_stall_said[i])
			continue;
		s_stall_said[i] = true;
		s_stalled_name[i] = stall[i].name;
		my_zlog_error("Liveness: %s stopped: no progress for %lld s in %s (allowed %lld s); "
			      "systemd's watchdog is no longer fed",
			      stall[i].name, static_cast<long long>(stall[i].step_us / 1000000), stall[i].doing,
			      static_cast<long long>(stall[i].allowed_us / 1000000));
	}
	return any;
}

} // namespace

int service_notify_watchdog(int64_t now_us)
{
	if (thread_stalled(now_us))
		return 2;
	int64_t usec = service_watchdog_usec();
	if (usec == 0)
		return 1;
	int64_t last = s_last_ping_us.load(std::memory_order_relaxed);
	if (last != INT64_MIN && now_us - last < usec / 2)
		return 1;
	s_last_ping_us.store(now_us, std::memory_order_relaxed);
	int rc = service_notify("WATCHDOG=1");
	if (rc < 0)
		my_zlog_warn("systemd: WATCHDOG=1 not sent to NOTIFY_SOCKET (%s)", std::strerror(errno));
	return rc;
}

int service_notify_watchdog()
{
	return service_notify_watchdog(monotonic_us());
}

int service_status_text(char* buf, int size, bool connected, const char* model, int64_t idle_s, bool refused)
{
	if (size <= 0)
		return 0;
	const char* link = !connected ? "not connected to the broker"
		: refused ? "connected to the broker, not subscribed (refused)"
		: "connected to the broker";
	const char* name = model && *model ? model : "no model";
	int n;
	if (idle_s < 0)
		n = std::snprintf(buf, static_cast<size_t>(size), "%s, %s, no command yet", link, name);
	else
		n = std::snprintf(buf, static_cast<size_t>(size), "%s, %s, last command %lld s ago", link, name,
				  static_cast<long long>(idle_s));
	return n < 0 ? 0 : std::min(n, size - 1);
}

int service_notify_status(const char* text, int64_t now_us)
{
	if (std::strncmp(text, s_last_status, sizeof s_last_status) == 0 && s_last_status_us != INT64_MIN &&
	    now_us - s_last_status_us < STATUS_REPEAT_US)
		return 1;
	char line[sizeof s_last_status + 8];
	std::snprintf(line, sizeof line, "STATUS=%s", text);
	int rc = service_notify(line);
	if (rc == 1)
		return 1;
	std::snprintf(s_last_status, sizeof s_last_status, "%s", text);
	s_last_status_us = now_us;
	if (rc < 0)
		my_zlog_warn("systemd: STATUS not sent to NOTIFY_SOCKET (%s)", std::strerror(errno));
	return rc;
}

void service_watchdog_reset()
{
	progress_reset();
	for (bool& said : s_stall_said)
		said = false;
	s_last_ping_us.store(INT64_MIN, std::memory_order_relaxed);
	s_last_status[0] = '\0';
	s_last_status_us = INT64_MIN;
}
