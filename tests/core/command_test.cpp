// The command runner: hostile values stay one literal word, output is bounded, statuses are raw.
#include "core/command.h"
#include "test_support.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Values an SSID, pass phrase, link or identifier from the outside may hold.
const char* const HOSTILE_VALUES[] = {
	"plain",
	"",
	"it's",
	"'; touch CANARY; '",
	"$(touch CANARY)",
	"`touch CANARY`",
	"a; touch CANARY",
	"a | touch CANARY",
	"a && touch CANARY",
	"line1\ntouch CANARY",
	"-rf",
	"--help",
	"\"double\" \\back\\ $HOME ${PATH} !bang *glob? [x]",
	"tab\there",
	"'''",
	"\\'",
};

} // namespace

TEST(CommandTest, QuotedValuesReachTheCommandUnchangedAndRunNothing)
{
	std::string dir = make_temp_dir("vehicled-cmd");
	for (std::string value : HOSTILE_VALUES) {
		SCOPED_TRACE(value);
		std::string out;
		std::string cmd = "cd " + shell_quote(dir) + " && printf '%s' " + shell_quote(value);
		int status = command_capture(cmd, out);
		EXPECT_EQ(command_exit_code(status), 0);
		EXPECT_EQ(out, value);
		EXPECT_FALSE(file_exists(dir + "/CANARY"));
	}
	std::string overlong(100000, 'x');
	overlong += "$(touch CANARY)";
	std::string out;
	command_capture("cd " + shell_quote(dir) + " && printf '%s' " + shell_quote(overlong), out, 200000);
	EXPECT_TRUE(out == overlong) << "overlong value came back with " << out.size() << " bytes";
	EXPECT_FALSE(file_exists(dir + "/CANARY"));
	remove_tree(dir);
}

TEST(CommandTest, StatusesAreRawWaitStatuses)
{
	EXPECT_EQ(command_system("exit 0"), 0);
	int status = command_system("exit 3");
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 3);
	EXPECT_EQ(status, 3 << 8);
	EXPECT_EQ(command_exit_code(status), 3);
	EXPECT_EQ(command_exit_code(command_system("kill -9 $$")), 128 + 9);
	EXPECT_EQ(command_exit_code(-1), -1);
}

TEST(CommandTest, CaptureIsBoundedAndNeverBlocksTheChild)
{
	std::string out;
	// 1 MiB of output against a 1000-byte bound: the rest is drained, the command ends.
	int status = command_capture("head -c 1048576 /dev/zero | tr '\\0' 'a'", out, 1000);
	EXPECT_EQ(command_exit_code(status), 0);
	EXPECT_EQ(out, std::string(1000, 'a'));

	command_capture("echo one; echo two >&2", out);
	EXPECT_EQ(out, "one\n");
}

TEST(CommandTest, StartReturnsAChildToReap)
{
	pid_t pid = command_start("exit 7");
	ASSERT_GT(pid, 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(command_exit_code(status), 7);
}

// Commands get the controller's environment without its secret settings; everything else,
// near-miss names and odd values included, passes unchanged. The tool is a script that prints
// its environment with the shell's own export -p.
TEST(CommandTest, CommandsRunWithoutTheSecretSettings)
{
	std::string bin = make_temp_dir("vehicled-envtool");
	write_file(bin + "/showenv", "#!/bin/sh\nexport -p\n", 0755);
	ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
	ScopedEnv broker("VEHICLED_BROKER_PASSWORD", "broker-s3cret");
	ScopedEnv wifi("VEHICLED_WIFI_DEFAULT_PASSWORD", "wifi-s3cret");
	ScopedEnv near_miss("VEHICLED_BROKER_PASSWORD_HINT", "kept-1");
	ScopedEnv user("VEHICLED_BROKER_USER", "kept-2");
	ScopedEnv odd("VEHICLED_TEST_ODD", "a=b c;$(x)");
	const std::string out_file = bin + "/out";

	struct {
		const char* how;
		std::function<std::string()> run;
	} runners[] = {
		{"command_capture", [] {
			 std::string out;
			 command_capture("showenv", out);
			 return out;
		 }},
		{"command_system", [&] {
			 command_system("showenv > " + shell_quote(out_file));
			 return read_file(out_file);
		 }},
		{"command_start", [&] {
			 pid_t pid = command_start("showenv > " + shell_quote(out_file));
			 int status = 0;
			 if (pid > 0)
				 waitpid(pid, &status, 0);
			 return read_file(out_file);
		 }},
	};
	for (const auto& r : runners) {
		SCOPED_TRACE(r.how);
		std::string env = r.run();
		EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
		EXPECT_EQ(env.find("VEHICLED_BROKER_PASSWORD="), std::string::npos);
		EXPECT_EQ(env.find("VEHICLED_WIFI_DEFAULT_PASSWORD="), std::string::npos);
		EXPECT_NE(env.find("VEHICLED_BROKER_PASSWORD_HINT='kept-1'"), std::string::npos) << env;
		EXPECT_NE(env.find("VEHICLED_BROKER_USER='kept-2'"), std::string::npos);
		EXPECT_NE(env.find("VEHICLED_TEST_ODD='a=b c;$(x)'\n"), std::string::npos) << env;
		EXPECT_NE(env.find("PATH='" + bin + ":/usr/bin:/bin'"), std::string::npos);
	}
	// The controller itself still has them (the MQTT client logs in with the password).
	EXPECT_STREQ(std::getenv("VEHICLED_BROKER_PASSWORD"), "broker-s3cret");
	remove_tree(bin);
}

// A bounded thread's command that does not end is ended with all it started (its process
// group), the tool is named once, and the caller gets a killed command's status, which it
// judges as a failure; what the command wrote before is kept. A command that ends in time, and
// every command on an unbounded thread, is waited for as before.
std::vector<std::string> s_overruns;
void record_overrun(const char* tool, int seconds)
{
	s_overruns.push_back(std::string(tool) + " " + std::to_string(seconds));
}

// A command ended by the bound counts as one that could not run: -1, and nothing of what it
// printed before it was ended (a cut-short listing is no answer).
TEST(CommandTest, BoundedThreadEndsAToolThatNeverEnds)
{
	std::thread bounded([] {
		command_bound_thread(1, record_overrun);
		EXPECT_EQ(command_system("sleep 30"), -1);
		std::string out = "before";
		// The shell's child holds the pipe open: ending the group closes it.
		EXPECT_EQ(command_capture("echo partial; sleep 30 & sleep 30", out), -1);
		EXPECT_EQ(out, "");
		EXPECT_EQ(command_exit_code(command_capture("echo quick", out)), 0);
		EXPECT_EQ(out, "quick\n");
		// A command that fails on its own within the bound keeps its status.
		int status = command_system("exit 3");
		EXPECT_EQ(command_exit_code(status), 3);
	});
	auto start = std::chrono::steady_clock::now();
	bounded.join();
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_LT(took, 20.0) << "the bound did not end the tools";   // 1 s each, generous
	EXPECT_EQ(s_overruns, (std::vector<std::string>{"sleep 1", "echo 1"}));
	// This thread has no bound: a short command runs to its end, nothing is reported.
	EXPECT_EQ(command_exit_code(command_system("sleep 1.2")), 0);
	EXPECT_EQ(s_overruns.size(), 2u);
}
