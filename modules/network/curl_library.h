// libcurl, loaded only for the configuration fetch of start-up (remote_config, main thread,
// before any worker thread exists) and unloaded when it is done. Linked for good, libcurl keeps
// the dozen libraries it brings (TLS, Kerberos, LDAP, SSH, RTMP, ...) mapped for the life of
// the process, about 4 MB of resident memory for one POST. The names are Debian's: the library
// is "libcurl.so.4"; the declarations come from its development header.
#pragma once

#include <curl/curl.h>

class CurlLibrary {
public:
	CurlLibrary() = default;
	CurlLibrary(const CurlLibrary&) = delete;
	CurlLibrary& operator=(const CurlLibrary&) = delete;
	~CurlLibrary() { unload(); }

	// Loads the library and looks up its calls. False, with the loader's reason on standard
	// error, when it is missing or lacks a call.
	bool load();
	// Unloads it; every handle made through it must be gone.
	void unload();

	CURLcode (*global_init)(long flags) = nullptr;
	void (*global_cleanup)() = nullptr;
	CURL* (*easy_init)() = nullptr;
	CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
	CURLcode (*easy_perform)(CURL* curl) = nullptr;
	void (*easy_cleanup)(CURL* curl) = nullptr;
	const char* (*easy_strerror)(CURLcode code) = nullptr;
	struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text) = nullptr;
	void (*slist_free_all)(struct curl_slist* list) = nullptr;

private:
	void* handle_ = nullptr;
};
