// Fuzz set-up: temporary home, fake tools on PATH, sleeps that return at once.
#include "fuzz_support.h"

#include "core/delay.h"
#include "core/gpio.h"
#include "core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzsupport {

namespace {

std::string s_home;
std::string s_bin;

void no_sleep(const struct timespec&) {}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
	return remove(path);
}

void remove_home()
{
	if (!s_home.empty())
		nftw(s_home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every tool the controller runs. Each prints the files <tool>.out and <tool>.err of the
// fake directory when they exist and succeeds; nothing else happens.
const char* const fake_tools[] = {"sudo", "nmcli", "iwgetid", "ping", "pactl", "ffplay",
				  "su", "chromium-browser", "xdotool", "reboot"};

void write_tool(const std::string& name)
{
	std::string path = s_bin + "/" + name;
	std::string out = s_bin + "/" + name + ".out";
	std::string err = s_bin + "/" + name + ".err";
	put_file(path, "#!/bin/sh\n[ -f '" + out + "' ] && cat '" + out + "'\n[ -f '" + err + "' ] && cat '" +
			       err + "' >&2\nexit 0\n");
	chmod(path.c_str(), 0755);
}

} // namespace

void put_file(const std::string& path, const std::string& content)
{
	FILE* f = std::fopen(path.c_str(), "wb");
	if (!f)
		std::abort();
	if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size())
		std::abort();
	std::fclose(f);
}

void empty_dir(const std::string& path)
{
	DIR* dir = opendir(path.c_str());
	if (!dir)
		return;
	while (struct dirent* e = readdir(dir)) {
		std::string name = e->d_name;
		if (name != "." && name != "..")
			unlink((path + "/" + name).c_str());
	}
	closedir(dir);
}

const std::string& fake_bin()
{
	return s_bin;
}

void tool_answer(const char* tool, const std::string& out, const std::string& err)
{
	put_file(s_bin + "/" + tool + ".out", out);
	put_file(s_bin + "/" + tool + ".err", err);
}

const std::string& fuzz_setup()
{
	if (!s_home.empty())
		return s_home;
	char tmpl[] = "/tmp/vehicled-fuzz-XXXXXX";
	if (!mkdtemp(tmpl))
		std::abort();
	s_home = tmpl;
	std::atexit(remove_home);
	s_bin = s_home + "/fakebin";
	mkdir(s_bin.c_str(), 0755);
	mkdir((s_home + "/deviceback").c_str(), 0755);
	mkdir((s_home + "/nm").c_str(), 0755);
	for (const char* tool : fake_tools)
		write_tool(tool);
	// The shell finds our fakes first; grep, head and cut come from the system.
	setenv("PATH", (s_bin + ":/usr/bin:/bin").c_str(), 1);
	setenv("VEHICLED_HOME", s_home.c_str(), 1);
	setenv("VEHICLED_NM_CONNECTIONS_DIR", (s_home + "/nm/").c_str(), 1);
	setenv("VEHICLED_THERMAL_FILE", (s_home + "/thermal").c_str(), 1);
	setenv("VEHICLED_BROKER_PORT", "1", 1);
	setenv("VEHICLED_CONFIG_HOST", "127.0.0.1:1", 1);
	settings_reload();
	delay_set_sleeper(no_sleep);
	wiringPiSetup();
	return s_home;
}

} // namespace fuzzsupport
