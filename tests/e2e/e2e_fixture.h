// Shared fixture of the end-to-end tests: a work directory with the data directory "home"
// holding the identity and version files, the fake system tools first on PATH, the built
// vehicled started against the fixture broker, and the controller's log and standard error
// printed when a test fails.
#pragma once

#include "test_support.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

class VehicleE2ETest : public ::testing::Test {
protected:
	// The work directory (readable by the broker's user) and the home with its two files.
	void prepare(const char* prefix, const std::string& id, const std::string& version)
	{
		work_ = testsupport::make_temp_dir(prefix);
		chmod(work_.c_str(), 0755);
		home_ = work_ + "/home";
		ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
		testsupport::write_file(home_ + "/Deviceld.txt", id + "\n");
		testsupport::write_file(home_ + "/version.conf", version);
		trace_ = work_ + "/trace";
	}
	void TearDown() override
	{
		if (HasFailure() && proc_)
			std::printf("--- controller log ---\n%s\n--- stderr ---\n%s\n", log().c_str(), proc_->err().c_str());
		proc_.reset();
		testsupport::remove_tree(work_);
	}
	// Starts the controller with this home, the broker on broker_port (user "vehicled",
	// password "qorvu"), the board's trace in trace_ and a configuration service that refuses
	// at once (so the defaults apply); extra settings are added or override these.
	void start(int broker_port, const std::map<std::string, std::string>& extra = {})
	{
		proc_.emplace(controller_env(broker_port, extra), work_);
		ASSERT_GT(proc_->pid(), 0);
	}
	// The settings start() gives the controller, as the service's settings file would.
	std::map<std::string, std::string> controller_env(int broker_port,
							  const std::map<std::string, std::string>& extra = {}) const
	{
		std::map<std::string, std::string> env = {
			{"VEHICLED_HOME", home_},
			{"VEHICLED_BROKER_PORT", std::to_string(broker_port)},
			{"VEHICLED_BROKER_USER", "vehicled"},
			{"VEHICLED_BROKER_PASSWORD", "qorvu"},
			{"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},
			{"VEHICLED_CONFIG_TIMEOUT", "2"},
			{"VEHICLED_SIM_TRACE", trace_},
		};
		for (const auto& [name, value] : extra)
			env[name] = value;
		return env;
	}
	std::string log() const { return testsupport::read_file(home_ + "/log/log.log"); }
	bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
	{
		return testsupport::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
	}

	std::string work_, home_, trace_;
	testsupport::FakeTools tools_;
	std::optional<testsupport::VehicledProcess> proc_;
};
