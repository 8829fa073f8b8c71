// Fuzz target: the identity file and the backup directory as start-up reads them. The input
// is split at its first NUL byte: before it, the identity file's content; after it, lines
// naming backup files ("Deviceld.txt.<YYYYmmddHHMM>" and anything else), each holding the
// line itself. Then the newest backup is chosen and read, the identifier taken and the model
// and topics formed from it.
#include "fuzz_support.h"

#include "identity/device_id.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string s_home;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	s_home = fuzzsupport::fuzz_setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string input(reinterpret_cast<const char*>(data), size);
	size_t nul = input.find('\0');
	std::string identity = input.substr(0, nul);
	std::string names = nul == std::string::npos ? "" : input.substr(nul + 1);

	const std::string backups = s_home + "/deviceback";
	fuzzsupport::empty_dir(backups);
	size_t start = 0;
	int files = 0;
	while (start < names.size() && files < 16) {
		size_t end = names.find('\n', start);
		std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
		start = end == std::string::npos ? names.size() : end + 1;
		extract_timestamp(name.c_str());
		// Only names a directory can hold become files.
		if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos ||
		    name.find('\0') != std::string::npos || name == "." || name == "..")
			continue;
		fuzzsupport::put_file(backups + "/" + name, name + "\n");
		files++;
	}
	if (char* latest = find_latest_file(backups.c_str()))
		std::free(latest);

	// An empty identity file with no backup would make start-up wait for one: give it a line.
	if (identity.empty())
		identity = "\n";
	fuzzsupport::put_file(s_home + "/Deviceld.txt", identity);
	device_id_file_init();
	device_mqtt_topic_init();
	return 0;
}
