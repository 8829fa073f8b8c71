// Measured values of the simulated chips: inputs file, test overrides, defaults.
#include "sim_inputs.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace simboard {
namespace {

std::mutex s_override_lock;
std::map<std::string, double> s_overrides;

std::string trim(const std::string& text)
{
	size_t begin = text.find_first_not_of(" \t\r");
	if (begin == std::string::npos)
		return "";
	size_t end = text.find_last_not_of(" \t\r");
	return text.substr(begin, end - begin + 1);
}

void read_file(const char* path, std::map<std::string, double>& values)
{
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string key = trim(line.substr(0, eq));
		std::string value = trim(line.substr(eq + 1));
		if (key.empty() || key[0] == '#' || value.empty())
			continue;
		char* end = nullptr;
		double number = std::strtod(value.c_str(), &end);
		if (*end != '\0')
			continue;
		values[key] = number;
	}
}

} // namespace

SimInputs SimInputs::load()
{
	SimInputs inputs;
	const char* path = std::getenv("VEHICLED_SIM_INPUTS");
	if (path && *path)
		read_file(path, inputs.values_);
	std::lock_guard<std::mutex> guard(s_override_lock);
	for (const auto& [key, value] : s_overrides)
		inputs.values_[key] = value;
	return inputs;
}

double SimInputs::get(const std::string& key, double fallback) const
{
	auto it = values_.find(key);
	return it == values_.end() ? fallback : it->second;
}

void set_sim_input(const std::string& key, double value)
{
	std::lock_guard<std::mutex> guard(s_override_lock);
	s_overrides[key] = value;
}

void clear_sim_inputs()
{
	std::lock_guard<std::mutex> guard(s_override_lock);
	s_overrides.clear();
}

} // namespace simboard
