// The configuration fetch against a real HTTP server on loopback: the request it sends, the
// replies it applies or refuses (one table), transport failures and the bound on a service that
// accepts and never answers.
#include "broker.h"
#include "core/settings.h"
#include "http_server.h"
#include "identity/device_id.h"
#include "network/remote_config.h"
#include "test_support.h"
#include "transcript.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* PATH = "/api/v1/device/config";

struct Values {
	double warn, err, shot;
	int buzzer;
	int32_t err_code;
};

const Values DEFAULTS = {10.7, 9.7, 0.5, 0, 0};

Values current()
{
	return {g_warn_voltage_value, g_err_voltage_value, g_shot_speed_value, g_enable_buzzer_value, g_errCodeValue};
}

void restore_defaults()
{
	g_warn_voltage_value = DEFAULTS.warn;
	g_err_voltage_value = DEFAULTS.err;
	g_shot_speed_value = DEFAULTS.shot;
	g_enable_buzzer_value = DEFAULTS.buzzer;
	g_errCodeValue = DEFAULTS.err_code;
}

class RemoteConfig : public ::testing::Test {
protected:
	void SetUp() override
	{
		home.open_log();
		std::snprintf(g_pure_topic, sizeof g_pure_topic, "%s", "AB010100000001");
		restore_defaults();
	}
	void TearDown() override
	{
		restore_defaults();
		if (HasFailure())
			std::fprintf(stderr, "---- controller log ----\n%s---- end of log ----\n", home.log().c_str());
	}
	// Points the fetch at host and runs it; standard error of the run in err.
	int fetch(const std::string& host, std::string& err, int timeout_s = 30)
	{
		ScopedEnv h("VEHICLED_CONFIG_HOST", host);
		ScopedEnv t("VEHICLED_CONFIG_TIMEOUT", std::to_string(timeout_s));
		settings_reload();
		testing::internal::CaptureStderr();
		int rc = request_date();
		err = testing::internal::GetCapturedStderr();
		return rc;
	}
	TempHome home;
};

TEST_F(RemoteConfig, PostsTheDeviceIdAsCompactJson)
{
	HttpServer http;
	http.reply("POST", PATH, 200, R"({"errCode":0,"errMsg":"ok","data":{}})");
	std::string err;
	EXPECT_EQ(fetch(http.host(), err), 0);
	auto reqs = http.requests();
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].method, "POST");
	EXPECT_EQ(reqs[0].path, PATH);
	EXPECT_EQ(reqs[0].body, R"({"device_id":"AB010100000001"})");
	EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
	EXPECT_EQ(c_post, "http://" + http.host() + PATH);
	EXPECT_EQ(err, "");
}

// libcurl is loaded for the exchange only: before and after it no part of it is mapped, so
// the running controller does not carry it.
TEST_F(RemoteConfig, LibcurlIsMappedOnlyDuringTheFetch)
{
	auto mapped = [] { return read_file("/proc/self/maps").find("libcurl") != std::string::npos; };
	EXPECT_FALSE(mapped());
	HttpServer http;
	http.reply("POST", PATH, 200, R"({"errCode":0,"errMsg":"ok","data":{"warn_voltage":11}})");
	std::string err;
	EXPECT_EQ(fetch(http.host(), err), 0);
	EXPECT_DOUBLE_EQ(g_warn_voltage_value, 11.0);
	EXPECT_FALSE(mapped());
}

// Each reply as the service might send it, with the values it must leave, the parse result and
// the fetch's whole log (the mode line, the request body, the reply body, then each check and
// setting in the order they are read) and standard error; rows follow the reply table (member
// types, order of checks, case-free names).
TEST_F(RemoteConfig, ReplyTable)
{
	struct Row {
		int status;
		const char* body;
		int parse_rc;
		Values after;
		Transcript parsed;   // the records after the reply body's
		const char* err;     // standard error
	};
	auto shot = [](const char* v) { return LogRecord{"DEBUG", std::string("g_shot_speed_value: ") + v}; };
	const Row rows[] = {
		{200, R"({"errCode":0,"errMsg":"","data":{}})", 0, DEFAULTS, {}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.2,"err_voltage":10.1,"shot_speed":0.8,"enable_buzzer":true,"force_version":"2.1"}})",
		 0, {11.2, 10.1, 0.8, 1, 0},
		 {{"DEBUG", "enable_buzzer: true"}, {"DEBUG", "g_force_versionptr: 2.1"}, {"DEBUG", "g_warn_voltage_value: 11.20"},
		  {"DEBUG", "g_err_voltage_value: 10.10"}, shot("0.80")},
		 ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":false}})", 0, DEFAULTS,
		 {{"DEBUG", "enable_buzzer: false"}}, ""},
		{200, R"({"errCode":3,"errMsg":"no such device","data":{"warn_voltage":11}})", 6, {10.7, 9.7, 0.5, 0, 3}, {}, ""},
		{200, R"({"errCode":"0","errMsg":"","data":{"warn_voltage":11}})", 0, {11, 9.7, 0.5, 0, 0},
		 {{"DEBUG", "g_warn_voltage_value: 11.00"}}, ""},
		{200, R"({"errCode":0.5,"errMsg":"","data":{"err_voltage":8}})", 0, {10.7, 8, 0.5, 0, 0},
		 {{"DEBUG", "g_err_voltage_value: 8.00"}}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1}})", 0, {10.7, 9.7, 1, 0, 0}, {shot("1.00")}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":0}})", 0, {10.7, 9.7, 0, 0, 0}, {shot("0.00")}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":1.5}})", 0, DEFAULTS, {shot("0.50")}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"shot_speed":-0.1}})", 0, DEFAULTS, {shot("0.50")}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":1}})", 0, DEFAULTS, {}, ""},
		{200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":"true","warn_voltage":"12"}})", 0, DEFAULTS, {}, ""},
		{200, R"({"ERRCODE":0,"ErrMsg":"","DATA":{"Warn_Voltage":11.1}})", 0, {11.1, 9.7, 0.5, 0, 0},
		 {{"DEBUG", "g_warn_voltage_value: 11.10"}}, ""},
		{200, R"({"errCode":0,"data":{"warn_voltage":9,"err_voltage":12}})", 0, {9, 12, 0.5, 0, 0},
		 {{"WARN", "errMsg数据段为空"}, {"DEBUG", "g_warn_voltage_value: 9.00"}, {"DEBUG", "g_err_voltage_value: 12.00"}},
		 ""},
		{200, R"({"errCode":0,"errMsg":""})", 2, DEFAULTS, {{"WARN", "date数据段为空"}}, ""},
		{200, R"({"errMsg":"","data":{"warn_voltage":11}})", 3, DEFAULTS, {{"WARN", "errCode数据段为空"}}, ""},
		{500, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.5}})", 0, {11.5, 9.7, 0.5, 0, 0},
		 {{"DEBUG", "g_warn_voltage_value: 11.50"}}, ""},
		{200, "", 1, DEFAULTS, {}, "Error before: []\n"},
		{200, "<html>busy</html>", 1, DEFAULTS, {}, "Error before: [<html>busy</html>]\n"},
	};
	HttpServer http;
	for (const Row& row : rows) {
		SCOPED_TRACE(row.body);
		restore_defaults();
		testing::internal::CaptureStderr();
		EXPECT_EQ(analysis_request_json(row.body), row.parse_rc);
		testing::internal::GetCapturedStderr();
		restore_defaults();
		LogTail tail(home);
		http.reply("POST", PATH, row.status, row.body);
		std::string err;
		EXPECT_EQ(fetch(http.host(), err), 0);
		Values v = current();
		EXPECT_DOUBLE_EQ(v.warn, row.after.warn);
		EXPECT_DOUBLE_EQ(v.err, row.after.err);
		EXPECT_DOUBLE_EQ(v.shot, row.after.shot);
		EXPECT_EQ(v.buzzer, row.after.buzzer);
		EXPECT_EQ(v.err_code, row.after.err_code);
		Transcript expected = {{"INFO", "HTTP Mode 1: 执行代码A"}, {"DEBUG", R"({"device_id":"AB010100000001"})"},
				       {"DEBUG", row.body}};
		expected.insert(expected.end(), row.parsed.begin(), row.parsed.end());
		EXPECT_TRUE(same_transcript(expected, tail.take()));
		EXPECT_EQ(err, row.err);
	}
}

// Peak resident memory of this process (VmHWM), kB.
long peak_rss_kb()
{
	std::string status = read_file("/proc/self/status");
	size_t at = status.find("VmHWM:");
	return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A reply of exactly size bytes that sets the warning threshold to 11.5.
std::string reply_of(size_t size)
{
	std::string text = R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.5}})";
	text.insert(text.size() - 1, size - text.size(), ' ');
	return text;
}

// The reply's bound: up to 64 KiB it is read and applied; one byte more ends the fetch as a
// failed transfer with one warn line and the defaults. Whatever was taken reaches the log (the
// reply body) or standard error (where the parse stopped) whole: the bound is theirs too.
TEST_F(RemoteConfig, ReplyBoundTable)
{
	const std::string long_text(60000, 'x');
	struct Row {
		std::string body;
		double warn_after;
		const char* err;         // expected on standard error (nullptr: nothing)
		bool bound_warn;
		bool body_logged;        // the whole body as one debug line
	} rows[] = {
		{reply_of(65536), 11.5, nullptr, false, true},
		{reply_of(65537), 10.7, "curl_easy_perform() failed: ", true, false},
		{"<" + long_text + ">", 10.7, "Error before: [<", false, true},
	};
	HttpServer http;
	for (const Row& row : rows) {
		SCOPED_TRACE(row.body.size());
		restore_defaults();
		size_t mark = home.log().size();
		http.reply("POST", PATH, 200, row.body);
		std::string err;
		EXPECT_EQ(fetch(http.host(), err), 0);
		EXPECT_DOUBLE_EQ(g_warn_voltage_value, row.warn_after);
		std::string log = home.log().substr(mark);
		if (row.err) {
			EXPECT_EQ(err.find(row.err), 0u) << err.substr(0, 400);
		} else {
			EXPECT_EQ(err, "");
		}
		EXPECT_EQ(log.find("[WARN] configuration reply longer than 65536 bytes: dropped") != std::string::npos,
			  row.bound_warn) << log.substr(0, 2000);
		EXPECT_EQ(log.find("[DEBUG] " + row.body + "\n") != std::string::npos, row.body_logged)
			<< log.substr(0, 400);
		// Of a refused reply, no part reaches the log.
		if (!row.body_logged) {
			EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
		}
	}
	// The non-JSON reply is echoed whole from where the parse stopped.
	std::string err;
	http.reply("POST", PATH, 200, "<" + long_text + ">");
	fetch(http.host(), err);
	EXPECT_TRUE(err == "Error before: [<" + long_text + ">]\n") << err.substr(0, 200) << "... " << err.size() << " bytes";
}

// A reply of 100 MB leaves the resident size where it was: the buffer stops at the bound.
TEST_F(RemoteConfig, HugeReplyDoesNotGrowTheResidentSize)
{
	HttpServer http;
	http.reply_stream("POST", PATH, 200, R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.5},"pad":")",
			  100u << 20, 'x');
	long before = peak_rss_kb();
	std::string err;
	EXPECT_EQ(fetch(http.host(), err), 0);
	long after = peak_rss_kb();
	ASSERT_GT(before, 0);
	// ThreadSanitizer keeps shadow memory for every byte touched (about four times its size):
	// the same growth counts several times over in its build.
#if defined(__SANITIZE_THREAD__)
	constexpr long growth_factor = 5;
#else
	constexpr long growth_factor = 1;
#endif
	EXPECT_LT(after - before, growth_factor * 20 * 1024)
		<< "peak resident size grew from " << before << " kB to " << after << " kB";
	EXPECT_NE(err.find("curl_easy_perform() failed: "), std::string::npos) << err.substr(0, 400);
	EXPECT_DOUBLE_EQ(g_warn_voltage_value, 10.7);
	std::string log = home.log();
	EXPECT_NE(log.find("[WARN] configuration reply longer than 65536 bytes: dropped"), std::string::npos);
	EXPECT_LT(log.size(), 4096u);
}

// Transport failures: nothing applied, the error on standard error, start-up goes on (0).
TEST_F(RemoteConfig, RefusedConnectionKeepsDefaults)
{
	std::string err;
	LogTail tail(home);
	EXPECT_EQ(fetch("127.0.0.1:" + std::to_string(free_port()), err), 0);
	EXPECT_EQ(err, "curl_easy_perform() failed: Couldn't connect to server\n");
	EXPECT_TRUE(same_transcript({{"INFO", "HTTP Mode 1: 执行代码A"}, {"DEBUG", R"({"device_id":"AB010100000001"})"}},
				    tail.take()));
	Values v = current();
	EXPECT_DOUBLE_EQ(v.warn, 10.7);
	EXPECT_DOUBLE_EQ(v.err, 9.7);
	EXPECT_DOUBLE_EQ(v.shot, 0.5);
	EXPECT_EQ(v.buzzer, 0);
}

// A service that accepts and never answers no longer holds start-up: the exchange ends at the
// configured bound with the defaults in place.
TEST_F(RemoteConfig, SilentServiceIsCutOffAtTheBound)
{
	SilentListener silent;
	std::string err;
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(fetch(silent.host(), err, 2), 0);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_GE(took, 1900ms);
	EXPECT_LT(took, 15s);
	EXPECT_NE(err.find("curl_easy_perform() failed: Timeout was reached"), std::string::npos) << err;
	EXPECT_DOUBLE_EQ(g_warn_voltage_value, 10.7);
}

// The write callback appends chunk after chunk and keeps the text zero-terminated.
TEST_F(RemoteConfig, WriteCallbackKeepsTheBufferTerminated)
{
	MemoryStruct mem{static_cast<char*>(std::malloc(1)), 0};
	mem.memory[0] = '\0';
	char a[] = {'{', '"', 'a'};
	char b[] = {'"', ':', '1', '}'};
	EXPECT_EQ(WriteMemoryCallback(a, 1, sizeof a, &mem), sizeof a);
	EXPECT_STREQ(mem.memory, "{\"a");
	EXPECT_EQ(WriteMemoryCallback(b, 2, 2, &mem), 4u);
	EXPECT_EQ(mem.size, 7u);
	EXPECT_STREQ(mem.memory, "{\"a\":1}");
	std::free(mem.memory);
}

} // namespace
