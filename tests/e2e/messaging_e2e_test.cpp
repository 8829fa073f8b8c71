// The built controller against the fixture broker and a test configuration service: the
// configuration it fetches at start-up is applied, a drive command from the app is verified
// with the back-end (3006/2006) and reaches the simulated board, the token stays out of the
// log; and a configuration service that never answers no longer holds the vehicle.
#include "broker.h"
#include "e2e_fixture.h"
#include "http_server.h"
#include "test_support.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* DEVICE_ID = "AB010100000001";	// model code 0101
constexpr const char* TOKEN = "eyJhbGciOiJIUzI1NiJ9.e2e-secret-token.c2lnbg";

std::string command(int type, const std::string& fields)
{
	long expiry = static_cast<long>(time(nullptr)) + 3600;
	return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":{"token":")" + TOKEN +
	       R"(","token_time":")" + std::to_string(expiry) + "\"," + fields + "}}";
}

class MessagingE2E : public VehicleE2ETest {
protected:
	void SetUp() override
	{
		prepare("vehicled-msg-e2e", DEVICE_ID, "1.0.0\n");
		write_file(work_ + "/thermal", "45000\n");
		mkdir((work_ + "/nm").c_str(), 0755);
	}
	void start(int broker_port, const std::string& config_host, int config_timeout_s)
	{
		VehicleE2ETest::start(broker_port, {{"VEHICLED_BROKER_HOST", "127.0.0.1"},
						    {"VEHICLED_CONFIG_HOST", config_host},
						    {"VEHICLED_CONFIG_TIMEOUT", std::to_string(config_timeout_s)},
						    {"VEHICLED_THERMAL_FILE", work_ + "/thermal"},
						    {"VEHICLED_NM_CONNECTIONS_DIR", work_ + "/nm/"}});
	}
};

TEST_F(MessagingE2E, ConfigurationAppliedAndDriveCommandVerifiedAndApplied)
{
	HttpServer http;
	http.reply("POST", "/api/v1/device/config", 200,
		   R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"force_version":"9.9","warn_voltage":11.3,"err_voltage":10.2,"shot_speed":0.7}})");
	Broker broker;
	start(broker.port(), http.host(), 5);

	// Start-up stage 5: one POST with the device identifier, its reply applied.
	ASSERT_TRUE(wait_log("g_shot_speed_value: 0.70", 20s));
	std::string early = log();
	for (const char* line : {"HTTP Mode 1: 执行代码A", "enable_buzzer: true", "g_warn_voltage_value: 11.30",
				 "g_err_voltage_value: 10.20"})
		EXPECT_NE(early.find(line), std::string::npos) << line;
	auto reqs = http.requests();
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].body, std::string(R"({"device_id":")") + DEVICE_ID + "\"}");

	// The workers start after the pauses of start-up; then the client subscribes.
	ASSERT_TRUE(broker.wait_log(std::string(" 0 ser2dev/") + DEVICE_ID, 40s));
	MqttTestClient backend(broker.port());
	ASSERT_TRUE(backend.subscribe(DEVICE_ID));
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());

	std::string app_topic = std::string("app2dev/") + DEVICE_ID;
	ASSERT_TRUE(app.publish(app_topic, command(3, R"("pwm_ctrl":{"type":1,"mode":1,"val":200},"pin_setctrl":{})")));
	ASSERT_TRUE(wait_log("valTemp:200"));
	auto request = backend.wait_message([](const MqttMessage& m) {
		return m.payload.find(R"("message_type":3006)") != std::string::npos;
	}, 10s);
	ASSERT_TRUE(request);
	cJSON* doc = cJSON_Parse(request->payload.c_str());
	ASSERT_NE(doc, nullptr);
	const cJSON* body = cJSON_GetObjectItem(doc, "body");
	EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(body, "data")), TOKEN);
	std::string only_id = cJSON_GetStringValue(cJSON_GetObjectItem(body, "only_id"));
	cJSON_Delete(doc);
	EXPECT_EQ(only_id.size(), 10u);
	// Forward 200 reached the drive channel of the 0101 car.
	EXPECT_TRUE(wait_until([&] { return read_file(work_ + "/trace").find("pwmWrite 21 55") != std::string::npos; }, 5s));

	// The back-end accepts; the next command still flows.
	ASSERT_TRUE(backend.publish(std::string("ser2dev/") + DEVICE_ID,
				    R"({"head":{"message_type":2006},"body":{"status":"1","only_id":")" + only_id + "\"}}"));
	ASSERT_TRUE(wait_log("获得验证正确"));
	ASSERT_TRUE(app.publish(app_topic, command(3, R"("pwm_ctrl":{"type":1,"mode":3,"val":45},"pin_setctrl":{})")));
	ASSERT_TRUE(wait_log("valTemp:45"));
	EXPECT_EQ(log().find("验证不通过"), std::string::npos);

	std::string all = log();
	EXPECT_EQ(all.find("e2e-secret-token"), std::string::npos);
	EXPECT_EQ(all.find("qorvu"), std::string::npos);
	EXPECT_EQ(proc_->err().find("curl_easy_perform() failed"), std::string::npos) << proc_->err();
	EXPECT_TRUE(proc_->running());
}

// A size line of /proc/<pid>/status (VmRSS, VmHWM) in kB, -1 when unreadable.
long status_kb(pid_t pid, const std::string& key)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find(key + ":");
	return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 1);
}

// A drive command (0101 car, forward val) padded with blanks to exactly size bytes.
std::string padded_drive(int val, size_t size)
{
	std::string text = command(3, R"("pwm_ctrl":{"type":1,"mode":1,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{})");
	text.insert(text.size() - 1, size - text.size(), ' ');
	return text;
}

// The size bounds, end to end, with the default settings. A 100 MB configuration reply ends the
// fetch at 64 KiB. The controller announces its message bound in CONNECT, so the broker drops a
// 100 MB message rather than forward it; one it forwards above the bound is dropped with a warn
// line; a drive command of exactly 64 KiB is applied. Neither lifts the resident size, which
// stays under 20 MB.
TEST_F(MessagingE2E, OversizedRepliesAndMessagesLeaveTheResidentSizeAlone)
{
	HttpServer http;
	http.reply_stream("POST", "/api/v1/device/config", 200,
			  R"({"errCode":0,"errMsg":"","data":{"warn_voltage":11.3},"pad":")", 100u << 20, 'x');
	Broker broker;
	start(broker.port(), http.host(), 20);
	ASSERT_TRUE(broker.wait_log(std::string(" 0 ser2dev/") + DEVICE_ID, 40s));
	const long rss_ready = status_kb(proc_->pid(), "VmRSS");
	const long peak_ready = status_kb(proc_->pid(), "VmHWM");
	ASSERT_GT(rss_ready, 0);
	EXPECT_LT(peak_ready - rss_ready, 20 * 1024) << "the configuration reply peaked at " << peak_ready << " kB";
	EXPECT_TRUE(wait_log("[WARN] configuration reply longer than 65536 bytes: dropped"));
	EXPECT_NE(proc_->err().find("curl_easy_perform() failed: "), std::string::npos) << proc_->err().substr(0, 300);
	EXPECT_LT(proc_->err().size(), 1024u);
	EXPECT_EQ(log().find("g_warn_voltage_value"), std::string::npos);

	// Forward val 111 is 65 on channel 21 of the 0101 car, 141 is 60.
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.wait_connected());
	const std::string app_topic = std::string("app2dev/") + DEVICE_ID;
	ASSERT_TRUE(app.publish(app_topic, padded_drive(111, 65536)));
	EXPECT_TRUE(wait_until([&] { return read_file(trace_).find("pwmWrite 21 65") != std::string::npos; }, 10s));
	ASSERT_TRUE(app.publish(app_topic, padded_drive(121, 65537)));
	EXPECT_TRUE(wait_log("[WARN] message of 65537 bytes on " + app_topic + " dropped: larger than 65536 bytes"));
	ASSERT_TRUE(app.publish(app_topic, padded_drive(131, 100u << 20)));
	ASSERT_TRUE(app.publish(app_topic, command(3, R"("pwm_ctrl":{"type":1,"mode":1,"val":141},"pin_setctrl":{})")));
	ASSERT_TRUE(wait_log("valTemp:141", 20s));
	std::string all = log();
	EXPECT_NE(all.find("valTemp:111"), std::string::npos);
	EXPECT_EQ(all.find("valTemp:121"), std::string::npos);
	EXPECT_EQ(all.find("valTemp:131"), std::string::npos);
	const long peak_end = status_kb(proc_->pid(), "VmHWM");
	// ThreadSanitizer keeps shadow memory for every byte touched (about four times its size):
	// the same growth counts several times over in its build.
#if defined(__SANITIZE_THREAD__)
	constexpr long growth_factor = 5;
#else
	constexpr long growth_factor = 1;
#endif
	EXPECT_LT(peak_end - rss_ready, growth_factor * 20 * 1024)
		<< "resident size peaked at " << peak_end << " kB, " << rss_ready << " kB when ready";
	std::printf("resident size: %ld kB when ready, peak %ld kB after the 100 MB message\n", rss_ready, peak_end);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
	// The whole size only where the controller runs alone: an emulator's own pages (some 30 MB
	// under qemu-user) are in its pid's resident size; the growth above holds there too.
#if !defined(VEHICLED_EMULATOR)
	EXPECT_LT(status_kb(proc_->pid(), "VmRSS"), 20 * 1024);
#endif
#endif
	EXPECT_TRUE(proc_->running());
}

// A service that accepts the connection and never answers: start-up goes on after the bound
// with the defaults, and the vehicle comes onto the broker.
TEST_F(MessagingE2E, SilentConfigurationServiceDoesNotHoldTheVehicle)
{
	SilentListener silent;
	Broker broker;
	start(broker.port(), silent.host(), 2);
	ASSERT_TRUE(broker.wait_log(std::string(" 0 app2dev/") + DEVICE_ID, 40s));
	EXPECT_NE(proc_->err().find("curl_easy_perform() failed: Timeout was reached"), std::string::npos) << proc_->err();
	EXPECT_EQ(log().find("g_warn_voltage_value"), std::string::npos);
	EXPECT_TRUE(proc_->running());
}

} // namespace
