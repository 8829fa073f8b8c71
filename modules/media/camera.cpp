// Camera page: the browser launcher and the page reload.
#include "media/camera.h"

#include "core/command.h"
#include "core/monotonic_clock.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

char gwebcam[CAMERA_COMMAND_SIZE];

namespace {

constexpr std::size_t WINDOW_ID_MAX = 31; // window identifier line of xdotool search

// A board without its desktop user: su refuses every start of the browser on standard error,
// which is the journal under systemd, five times a second for as long as the user is missing.
// su is still run every time (the browser starts as soon as the user exists), but its refusal
// reaches standard error once and then at most once a minute; the log says why.
constexpr int64_t MISSING_USER_NOTICE_NS = 60LL * 1000000000LL;
camera_clock_fn s_clock = nullptr;
int64_t s_missing_user_noticed_ns = 0; // when su's refusal was last let through
bool s_missing_user = false;             // the desktop user was missing at the last start
long s_quiet_starts = 0;                 // starts since then whose refusal was kept back

int64_t camera_now_ns()
{
	return s_clock ? s_clock() : monotonic_ns();
}

bool user_exists(const std::string& name)
{
	struct passwd entry;
	struct passwd* found = nullptr;
	char buf[4096];
	int rc = getpwnam_r(name.c_str(), &entry, buf, sizeof buf, &found);
	// An entry too large for the buffer, or a failing lookup, is no proof that the user is
	// missing: su then speaks for itself.
	return found != nullptr || (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM);
}

// True when this start's standard error is to be kept back.
bool quiet_start()
{
	const std::string& user = settings().desktop_user;
	if (user_exists(user)) {
		if (s_missing_user)
			my_zlog_info("camera: the desktop user %s exists now", user.c_str());
		s_missing_user = false;
		return false;
	}
	int64_t now = camera_now_ns();
	if (!s_missing_user || now - s_missing_user_noticed_ns >= MISSING_USER_NOTICE_NS) {
		my_zlog_warn("camera: the desktop user %s does not exist, so su cannot start the browser; "
			     "it is tried every 200 ms, su's refusal is shown once a minute (%ld kept back)",
			     user.c_str(), s_quiet_starts);
		s_missing_user = true;
		s_missing_user_noticed_ns = now;
		s_quiet_starts = 0;
		return false;
	}
	s_quiet_starts++;
	return true;
}

// The page address, cut deliberately at CAMERA_URL_MAX bytes.
std::string page_url(const std::string& base)
{
	std::string url = base + mqtt_topic_pure_number();
	if (url.size() > CAMERA_URL_MAX) {
		my_zlog_warn("camera page address cut to %zu characters: %s", CAMERA_URL_MAX, url.c_str());
		url.resize(CAMERA_URL_MAX);
	}
	return url;
}

// The browser's program name (VEHICLED_BROWSER) as one word of a command line: a plain name
// or path as it stands, anything else quoted, so that the setting names a program and nothing
// more.
std::string browser_word(bool double_quoted)
{
	const std::string& name = settings().browser;
	bool plain = name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+/-") ==
		     std::string::npos && name[0] != '-';
	if (!plain)
		return shell_quote(name);
	return double_quoted ? "\"" + name + "\"" : name;
}

// The browser command. The address passes two shells, the outer one and the desktop user's
// login shell that su starts: it is quoted as one word for the inner shell, and the inner
// command line as one word for the outer shell, so no character of the identifier (or of the
// base URL) can change either command.
std::string browser_command(const std::string& url)
{
	std::string inner = browser_word(false) + " --use-fake-ui-for-media-stream " + shell_quote(url);
	return "su - " + shell_quote(settings().desktop_user) + " -c " + shell_quote(inner);
}

int open_page(const std::string& base)
{
	std::string cmd = browser_command(page_url(base));
	if (cmd.size() >= sizeof gwebcam) {
		// A cut command line could end inside a quoted word; never run one.
		my_zlog_error("browser command longer than %zu characters, not started: %s",
			      sizeof gwebcam - 1, cmd.c_str());
		return 0;
	}
	std::memcpy(gwebcam, cmd.c_str(), cmd.size() + 1);
	// Returns when the browser exits.
	if (quiet_start())
		command_system(cmd + " 2>/dev/null");
	else
		command_system(gwebcam);
	my_zlog_debug("%s", gwebcam);
	my_zlog_debug("open cam");
	return 0;
}

// X window identifiers are decimal numbers and stand in the command as they are; any other
// line of the search output is quoted so that it cannot change the command.
std::string window_word(const std::string& window)
{
	if (window.find_first_not_of("0123456789") == std::string::npos)
		return window;
	return shell_quote(window);
}

void perror_text(const char* message, int err)
{
	std::fprintf(stderr, "%s: %s\n", message, std::strerror(err));
}

void reap_children(const std::vector<pid_t>& pids)
{
	for (pid_t pid : pids) {
		int status = 0;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	}
}

// Reloads outlive refresh_cam: a detached thread waits for them so that none is left a
// zombie while the MQTT thread carries on. Children whose reaper could not be started are
// collected by the next reload.
void reap_in_background(std::vector<pid_t> pids)
{
	static std::vector<pid_t> s_orphans; // only touched on the MQTT thread
	for (auto it = s_orphans.begin(); it != s_orphans.end();) {
		int status = 0;
		pid_t r = waitpid(*it, &status, WNOHANG);
		if (r == *it || (r < 0 && errno == ECHILD))
			it = s_orphans.erase(it);
		else
			++it;
	}
	if (pids.empty())
		return;
	try {
		std::thread(reap_children, pids).detach();
	} catch (const std::exception&) {
		my_zlog_warn("reload reaper thread not started; its children are reaped later");
		s_orphans.insert(s_orphans.end(), pids.begin(), pids.end());
	}
}

} // namespace

void camera_set_clock(camera_clock_fn clock)
{
	s_clock = clock;
	s_missing_user = false;
	s_quiet_starts = 0;
}

void opencamsh()
{
	my_zlog_info("Mode 1: 执行代码A");
	opencamsh_china();
}

int opencamsh_china()
{
	return open_page(settings().camera_url);
}

int opencamsh_abroad()
{
	return open_page(settings().camera_url_abroad);
}

void refresh_cam()
{
	// Every later child finds the desktop user's X authority, the reload's xdotool first.
	const std::string xauthority = "/home/" + settings().desktop_user + "/.Xauthority";
	const char* current = std::getenv("XAUTHORITY");
	if (!current || xauthority != current)
		setenv("XAUTHORITY", xauthority.c_str(), 1);

	std::string output;
	// The browser's windows carry its program name as their class.
	if (command_capture("xdotool search --class " + browser_word(true), output) == -1) {
		perror_text("Failed to execute search command", errno);
		return;
	}
	std::vector<pid_t> children;
	std::size_t pos = 0;
	while (pos < output.size()) {
		std::size_t end = output.find('\n', pos);
		if (end == std::string::npos)
			end = output.size();
		std::string window = output.substr(pos, end - pos);
		pos = end + 1;
		if (window.size() > WINDOW_ID_MAX)
			window.resize(WINDOW_ID_MAX);
		if (window.empty())
			continue;
		std::string cmd = "xdotool windowactivate --sync " + window_word(window) + " key Ctrl+r";
		pid_t pid = command_start(cmd);
		if (pid < 0) {
			perror_text("Failed to fork", errno);
			continue;
		}
		std::printf("Executing in child process: %s\n", cmd.c_str());
		children.push_back(pid);
	}
	std::fflush(stdout);
	reap_in_background(std::move(children));
	my_zlog_debug("刷新成功");
}
