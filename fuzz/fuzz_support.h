// Shared set-up of the fuzz targets: a temporary data directory as VEHICLED_HOME, fake system
// tools first on PATH (none of them touches the system: a reboot is "exit 0"), sleeps that
// return at once, settings read again. Each target calls fuzz_setup() from
// LLVMFuzzerInitialize, before any input runs, on libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Creates the home and the fake tools once; returns the home directory.
const std::string& fuzz_setup();

// The fake tools' directory (inside the home).
const std::string& fake_bin();

// What the fake tool prints on standard output and on standard error at its next runs.
void tool_answer(const char* tool, const std::string& out, const std::string& err = "");

// Writes content to path whole (created or truncated).
void put_file(const std::string& path, const std::string& content);

// Removes every entry of a directory (not the directory itself).
void empty_dir(const std::string& path);

} // namespace fuzzsupport
