// libcurl through the dynamic loader, for the length of one fetch.
#include "network/curl_library.h"

#include <cstdio>
#include <dlfcn.h>

namespace {

// Opens libcurl at run time and fills one function pointer per call the fetch needs. Loading is
// all or nothing: if a lookup fails, the library is closed again and the pointers are null. The
// pointers may be used only between a successful load and the unload, which the destructor also
// performs.
constexpr const char* LIBRARY = "libcurl.so.4";

template <typename Fn>
bool find(void* handle, const char* name, Fn* out)
{
	*out = reinterpret_cast<Fn>(dlsym(handle, name));
	if (*out)
		return true;
	// The loader may have no message to give, in which case the missing call's name is printed
	// instead.
	const char* why = dlerror();
	std::fprintf(stderr, "%s: %s\n", LIBRARY, why ? why : name);
	return false;
}

} // namespace

bool CurlLibrary::load()
{
	// A repeated load must not open the library again, because unload closes it just once.
	if (handle_)
		return true;
	// Local: nothing loaded later may bind to libcurl's symbols, or the unloading would leave
	// it dangling.
	handle_ = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
	if (!handle_) {
		const char* why = dlerror();
		std::fprintf(stderr, "%s\n", why ? why : LIBRARY);
		return false;
	}
	// The chain stops at the first missing call, so one failure prints one line.
	bool ok = find(handle_, "curl_global_init", &global_init) &&
		  find(handle_, "curl_global_cleanup", &global_cleanup) &&
		  find(handle_, "curl_easy_init", &easy_init) && find(handle_, "curl_easy_setopt", &easy_setopt) &&
		  find(handle_, "curl_easy_perform", &easy_perform) &&
		  find(handle_, "curl_easy_cleanup", &easy_cleanup) &&
		  find(handle_, "curl_easy_strerror", &easy_strerror) &&
		  find(handle_, "curl_slist_append", &slist_append) &&
		  find(handle_, "curl_slist_free_all", &slist_free_all);
	if (!ok)
		unload();
	return ok;
}

void CurlLibrary::unload()
{
	if (handle_)
		dlclose(handle_);
	handle_ = nullptr;
	global_init = nullptr;
	global_cleanup = nullptr;
	easy_init = nullptr;
	easy_setopt = nullptr;
	easy_perform = nullptr;
	easy_cleanup = nullptr;
	easy_strerror = nullptr;
	slist_append = nullptr;
	slist_free_all = nullptr;
}
