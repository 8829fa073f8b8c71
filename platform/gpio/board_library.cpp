// Opening the board's wiringPi and resolving its calls.
#include "board_library.h"

#include <dlfcn.h>
#include <iterator>
#include <link.h>

namespace boardlib {
namespace {

// The board's wiringPi is installed as libwiringPi.so, a link to the versioned file (2.x and
// 3.x releases), normally where the dynamic loader's cache finds it; the two full paths catch
// an installation in /usr/lib or /usr/local/lib that the cache has not been updated for.
const char* const DEFAULT_NAMES[] = {
	"libwiringPi.so",
	"libwiringPi.so.2",
	"libwiringPi.so.3",
	"/usr/lib/libwiringPi.so",
	"/usr/local/lib/libwiringPi.so",
};

// An error line stays one readable log record, however long the names in the setting are.
constexpr size_t ERROR_MAX = 1024;

std::string bounded(std::string text)
{
	if (text.size() <= ERROR_MAX)
		return text;
	size_t cut = ERROR_MAX - 3;
	// Never in the middle of a UTF-8 sequence.
	while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
		cut--;
	return text.substr(0, cut) + "...";
}

// The loader's reason without the file name it starts with (the line names the file itself).
std::string reason(const std::string& name)
{
	const char* text = dlerror();
	std::string why = text ? text : "unknown error";
	if (why.compare(0, name.size() + 2, name + ": ") == 0)
		why.erase(0, name.size() + 2);
	return why;
}

// One call of the library into *out, or its name onto the list of those missing.
template <typename F>
void resolve(void* handle, const char* name, F* out, std::string* missing)
{
	void* address = dlsym(handle, name);
	if (address)
		*out = reinterpret_cast<F>(address);
	else
		*missing += (missing->empty() ? "" : ", ") + std::string(name);
}

} // namespace

std::vector<std::string> library_names(const char* setting)
{
	if (setting && *setting)
		return {setting};
	return std::vector<std::string>(std::begin(DEFAULT_NAMES), std::end(DEFAULT_NAMES));
}

std::string open_library(const std::vector<std::string>& names, Calls* calls, std::string* path)
{
	std::string tried;
	for (const std::string& name : names) {
		// Local: the library's symbols serve only the calls resolved here.
		void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle) {
			tried += (tried.empty() ? "" : ", ") + name + " (" + reason(name) + ")";
			continue;
		}
		std::string found = name;
		struct link_map* map = nullptr;
		if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name && name != map->l_name)
			found = name + " (" + map->l_name + ")";
		Calls resolved{};
		std::string missing;
		resolve(handle, "wiringPiSetup", &resolved.wiringPiSetup, &missing);
		resolve(handle, "pinMode", &resolved.pinMode, &missing);
		resolve(handle, "digitalWrite", &resolved.digitalWrite, &missing);
		resolve(handle, "digitalRead", &resolved.digitalRead, &missing);
		resolve(handle, "pwmSetClock", &resolved.pwmSetClock, &missing);
		resolve(handle, "pwmSetRange", &resolved.pwmSetRange, &missing);
		resolve(handle, "pwmWrite", &resolved.pwmWrite, &missing);
		resolve(handle, "softPwmCreate", &resolved.softPwmCreate, &missing);
		resolve(handle, "softPwmWrite", &resolved.softPwmWrite, &missing);
		resolve(handle, "delay", &resolved.delay, &missing);
		resolve(handle, "delayMicroseconds", &resolved.delayMicroseconds, &missing);
		if (!missing.empty()) {
			dlclose(handle);
			return bounded("wiringPi library " + found + " lacks " + missing);
		}
		*calls = resolved;
		*path = map && map->l_name && *map->l_name ? map->l_name : name;
		return "";
	}
	return bounded("wiringPi library not loaded: tried " + (tried.empty() ? std::string("no file") : tried));
}

} // namespace boardlib
