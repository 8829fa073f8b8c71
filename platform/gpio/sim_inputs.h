// Measured values of the simulated chips: the "key=value" file that VEHICLED_SIM_INPUTS names
// (looked at again at every load, so a running process follows edits), under values a test set
// directly, over each chip's built-in default. Loaded by the simulated I2C chips from inside
// the board's calls; set by tests from any thread. Only a regular file is read, opened without
// blocking and up to 64 KiB; writers replace it whole (the viewer renames a complete file over
// it), so a reading sees the old file or the new one.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace simboard {

class SimInputs {
public:
	// The file (when the variable names one that can be read) overlaid with the values set
	// by set_sim_input(). Lines that are not "key=value" with a number are skipped.
	static SimInputs load();
	double get(const std::string& key, double fallback) const;

private:
	std::shared_ptr<const std::map<std::string, double>> file_;	// shared with the file's cache
	std::map<std::string, double> overrides_;
};

// A value that wins over the file until clear_sim_inputs().
void set_sim_input(const std::string& key, double value);
void clear_sim_inputs();

} // namespace simboard
