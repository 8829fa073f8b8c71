// The status reports: the heartbeat text and the turret angle built from values, then
// heartbeat_send, mqtt_wirte and angle_mqtt_send measuring the simulated INA226 and ADS1115
// and publishing through the controller's MQTT thread to a test client on the fixture broker.
#include "messaging_fixture.h"

#include "broker.h"
#include "core/settings.h"
#include "app/threads.h"
#include "gpio/sim_board.h"
#include "gpio/sim_i2c.h"
#include "messaging/heartbeat.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include "motion/pin_driver.h"
#include "peripherals/ina226.h"
#include "peripherals/ip_address.h"
#include "peripherals/softiic.h"
#include "transcript.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace testsupport;
using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

std::string formatted(float value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
	return text;
}

TEST(HeartbeatText, MembersInOrderBodyFirst)
{
	struct Row {
		const char* version;
		const char* expected_tail;   // after "Tem"
	};
	const Row rows[] = {
		{"1.2.3", R"(,"version":"1.2.3"},"head":{"message_type":1}})"},
		{nullptr, R"(},"head":{"message_type":1}})"},                   // no version file
		{"1.2.3\n", R"(,"version":"1.2.3\n"},"head":{"message_type":1}})"},   // line end kept, escaped
	};
	for (const Row& row : rows) {
		JsonText text = heartbeat_text("192.168.1.20", "app2dev/AB020200000001", "12.00", "-0.50", "45.00°C", row.version);
		ASSERT_TRUE(text);
		EXPECT_EQ(std::string(text.get()),
			  std::string(R"({"body":{"ip":"192.168.1.20","ID":"app2dev/AB020200000001","V":"12.00","I":"-0.50","Tem":"45.00°C")") +
				  row.expected_tail);
	}
	JsonText empty = heartbeat_text("", "app2dev/AB020200000001", "0.00", "0.00", "", nullptr);
	EXPECT_STREQ(empty.get(), R"({"body":{"ip":"","ID":"app2dev/AB020200000001","V":"0.00","I":"0.00","Tem":""},"head":{"message_type":1}})");
}

TEST(HeartbeatText, ConverterStandsInForTheMonitor)
{
	// V = 4.20 * 5 / 2; I = (4.22 * 5 / 2 - V) * 100, in single precision.
	HeartbeatPower p = heartbeat_converter_power(4.20f, 4.22f);
	EXPECT_EQ(formatted(p.voltage), "10.50");
	EXPECT_EQ(formatted(p.current), "5.00");
}

TEST(AngleText, DegreesRoundedToTwoDecimals)
{
	// 360 degrees over the channel's 5 V; cJSON prints integral values without decimals.
	const std::pair<float, const char*> rows[] = {
		{2.5f, R"({"type":"tank_angle","angle":180})"},
		{1.0f, R"({"type":"tank_angle","angle":72})"},
		{1.2345f, R"({"type":"tank_angle","angle":88.88})"},
		{0.001f, R"({"type":"tank_angle","angle":0.07})"},
		{4.99998f, R"({"type":"tank_angle","angle":360})"},
	};
	for (const auto& [volts, text] : rows) {
		JsonText printed = angle_text(angle_from_volts(volts));
		ASSERT_TRUE(printed);
		EXPECT_STREQ(printed.get(), text) << volts;
	}
}

// The simulated vehicle: its bus with both chips, the alarm pins in its pin list, a version
// file and a thermal file, the controller's MQTT thread and an app subscribed to everything.
class HeartbeatBroker : public MessagingTest {
protected:
	static constexpr const char* TANK_ID = "AB020200000001";

	void SetUp() override
	{
		MessagingTest::SetUp();
		set_topics(TANK_ID);
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_HOST", "127.0.0.1"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PORT", std::to_string(broker.port())));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_USER", "vehicled"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_BROKER_PASSWORD", "qorvu"));
		env_.push_back(std::make_unique<ScopedEnv>("VEHICLED_THERMAL_FILE", home.path("thermal")));
		settings_reload();
		home.write("version.conf", "v2.1\n");
		home.write("thermal", "45678\n");

		simboard::reset();
		simboard::clear_sim_inputs();
		chips_ = simboard::attach_i2c_chips();
		softiic_init();
		ina225_init();
		g_gpiocount = 0;
		const int32_t pins[] = {6, 16, 20, 22, 23, -1};
		init_gpiowpi(pins);
		g_device_type = 0;
		g_devcontrol_exit_count = 0;
		g_heartbeat_count = 0;

		ASSERT_TRUE(app.subscribe("#"));
		controller_ = std::thread([] { thread_mqtt_reconnect(nullptr); });
		ASSERT_TRUE(broker.wait_log(std::string(" 0 app2dev/") + TANK_ID, 30s));
	}
	void TearDown() override
	{
		if (mqtt_reconnect_stop()) {
			controller_.join();
		} else {
			ADD_FAILURE() << "the MQTT thread did not stop";
			controller_.detach();
		}
		g_device_type = 0;
		g_gpiocount = 0;
		simboard::clear_sim_inputs();
		simboard::reset();
		MessagingTest::TearDown();
	}
	std::vector<std::string> payloads(const std::string& topic, size_t n)
	{
		app.wait_count(topic, n, 10s);
		std::vector<std::string> out;
		for (const auto& m : app.messages(topic))
			out.push_back(m.payload);
		return out;
	}
	std::string expected(const std::string& v, const std::string& i, const std::string& tem,
			     const std::string& version_member)
	{
		return R"({"body":{"ip":")" + std::string(g_ip_address) + R"(","ID":"app2dev/)" + TANK_ID +
		       R"(","V":")" + v + R"(","I":")" + i + R"(","Tem":")" + tem + "\"" + version_member +
		       R"(},"head":{"message_type":1}})";
	}

	Broker broker;
	std::vector<std::unique_ptr<ScopedEnv>> env_;
	MqttTestClient app{broker.port()};
	std::thread controller_;
	simboard::I2cChips chips_;
	const std::string dev2app_ = std::string("dev2app/") + TANK_ID;
	const std::string rtinfo_ = std::string("dev_rtinfo/") + TANK_ID;
};

TEST_F(HeartbeatBroker, MeasuresAndPublishesOnBothTopics)
{
	// 12.34 V is 9872 counts; 1.0 A through the 0.01 ohm shunt is 4000 shunt counts, times
	// the calibration 3355 / 2048 = 6552 current counts, reported with the sign turned.
	simboard::set_sim_input("ina226.bus_voltage", 12.34);
	simboard::set_sim_input("ina226.current", 1.0);
	heartbeat_send();
	std::string want = expected("12.34", "-1.00", "45.68°C", R"(,"version":"v2.1\n")");
	EXPECT_EQ(payloads(dev2app_, 1), std::vector<std::string>{want});
	EXPECT_EQ(payloads(TANK_ID, 1), std::vector<std::string>{want});
	EXPECT_NE(home.log().find("[DEBUG] " + want), std::string::npos);

	// Without version and thermal files: no "version", the last temperature text.
	unlink(home.path("version.conf").c_str());
	unlink(home.path("thermal").c_str());
	app.clear();
	testing::internal::CaptureStderr();
	heartbeat_send();
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(payloads(dev2app_, 1), std::vector<std::string>{expected("12.34", "-1.00", "45.68°C", "")});
	EXPECT_NE(home.log().find("[DEBUG] 获取cpu温度失败"), std::string::npos);
}

TEST_F(HeartbeatBroker, ConverterWhenNoMonitorAnswers)
{
	// An absent INA226 reads -0.00125 V, at or below 0.5 V: channels 0 and 1 stand in.
	// 4.20 V is exactly code 22400; 4.22 V lies between codes (187.5 uV apart) and reads as
	// 4.2200625 V, so the current, 100 times the scaled difference, prints as 5.02.
	simboard::set_sim_input("ina226.present", 0);
	simboard::set_sim_input("ads1115.ain0", 4.20);
	simboard::set_sim_input("ads1115.ain1", 4.22);
	heartbeat_send();
	EXPECT_EQ(payloads(dev2app_, 1), std::vector<std::string>{expected("10.50", "5.02", "45.68°C", R"(,"version":"v2.1\n")")});
	EXPECT_EQ(chips_.ads1115->conversions(), 2);

	// A monitor reading of exactly 0.5 V switches too; just above it does not.
	simboard::set_sim_input("ina226.present", 1);
	simboard::set_sim_input("ina226.bus_voltage", 0.5);
	heartbeat_send();
	EXPECT_EQ(chips_.ads1115->conversions(), 4);
	simboard::set_sim_input("ina226.bus_voltage", 0.50125);
	heartbeat_send();
	EXPECT_EQ(chips_.ads1115->conversions(), 4);
}

// The heartbeat's log, record by record: the monitor's voltage, the converter's voltage when
// the monitor reads 0.5 V or less, the alarm while the vehicle stands, the version text, the
// temperature (or its failure, on standard error and in the log) and the text sent.
TEST_F(HeartbeatBroker, Transcript)
{
	auto sent = [&](const std::string& v, const std::string& i, const std::string& version_member) {
		std::string text = expected(v, i, "45.68°C", version_member); // the address is the walk's
		return LogRecord{"DEBUG", text.replace(text.find(R"("ip":")") + 6, std::strlen(g_ip_address), "<*>")};
	};
	const std::string version = R"(,"version":"v2.1\n")";
	const struct {
		const char* name;
		std::function<void()> prepare;
		Transcript expected;
		const char* err_prefix;   // standard error begins with it
	} rows[] = {
		{"monitor", [] { simboard::set_sim_input("ina226.bus_voltage", 12.34); },
		 {{"DEBUG", "12.34"}, {"DEBUG", "读取到文件内容: v2.1\n"}, {"DEBUG", "CPU 温度: 45.68°C"},
		  sent("12.34", "-1.00", version)},
		 ""},
		{"converter", [] {
			 simboard::set_sim_input("ina226.present", 0);
			 simboard::set_sim_input("ads1115.ain0", 4.20);
			 simboard::set_sim_input("ads1115.ain1", 4.22);
		 },
		 {{"DEBUG", "-0.00"}, {"DEBUG", "10.50"}, {"DEBUG", "读取到文件内容: v2.1\n"}, {"DEBUG", "CPU 温度: 45.68°C"},
		  sent("10.50", "5.02", version)},
		 ""},
		{"standing with a low battery", [] {
			 simboard::set_sim_input("ina226.bus_voltage", 9.5);
			 g_devcontrol_exit_count = 6;
		 },
		 {{"DEBUG", "9.50"}, {"INFO", "Mode 1: 执行代码A"}, {"DEBUG", "pin:20,1"}, {"DEBUG", "pin:16,1"},
		  {"WARN", "换电警告"}, {"DEBUG", "读取到文件内容: v2.1\n"}, {"DEBUG", "CPU 温度: 45.68°C"},
		  sent("9.50", "-1.00", version)},
		 ""},
		{"no version, no temperature", [this] {
			 simboard::set_sim_input("ina226.bus_voltage", 12.34);
			 unlink(home.path("version.conf").c_str());
			 unlink(home.path("thermal").c_str());
		 },
		 {{"DEBUG", "12.34"}, {"DEBUG", "版本文件无"}, {"DEBUG", "获取cpu温度失败"}, sent("12.34", "-1.00", "")},
		 "无法打开温度文件"},
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		home.write("version.conf", "v2.1\n");
		home.write("thermal", "45678\n");
		simboard::clear_sim_inputs();
		simboard::set_sim_input("ina226.current", 1.0);
		g_devcontrol_exit_count = 0;
		row.prepare();
		LogTail tail(home);
		StderrCapture err;
		heartbeat_send();
		EXPECT_EQ(err.take().rfind(row.err_prefix, 0), 0u);
		EXPECT_TRUE(same_transcript(row.expected, tail.take()));
	}
}

TEST_F(HeartbeatBroker, SentAfterThirtyCyclesAndCountRestarts)
{
	g_heartbeat_count = 29;
	mqtt_wirte();
	EXPECT_EQ(g_heartbeat_count.load(), 29);
	g_heartbeat_count = 30;
	mqtt_wirte();
	EXPECT_EQ(g_heartbeat_count.load(), 0);
	// After a long outage the count is far past 30: one heartbeat at once.
	g_heartbeat_count = 5000;
	mqtt_wirte();
	EXPECT_EQ(g_heartbeat_count.load(), 0);
	// In order on one connection: had the count of 29 sent one, there would be three.
	EXPECT_EQ(payloads(dev2app_, 2).size(), 2u);
	EXPECT_TRUE(payloads(rtinfo_, 0).empty());   // not a tank
}

TEST_F(HeartbeatBroker, AlarmOnlyWhileTheVehicleStands)
{
	simboard::set_sim_input("ina226.bus_voltage", 9.0);
	g_devcontrol_exit_count = 5;   // driven: the watchdog has not stopped it
	heartbeat_send();
	EXPECT_EQ(simboard::pin(16).level, 0);
	EXPECT_EQ(simboard::pin(20).level, 0);
	EXPECT_EQ(home.log().find("换电警告"), std::string::npos);

	g_devcontrol_exit_count = 6;
	heartbeat_send();
	EXPECT_EQ(simboard::pin(16).level, 1);
	EXPECT_EQ(simboard::pin(20).level, 1);
	EXPECT_NE(home.log().find("[WARN] 换电警告"), std::string::npos);
	EXPECT_EQ(payloads(dev2app_, 2).size(), 2u);
}

// As the broker sees the heartbeat: QoS 0, no retain, no duplicate flag, first on
// "dev2app/<id>" for the app, then on the bare identifier.
TEST_F(HeartbeatBroker, BrokerSeesQos0WithoutRetainAppTopicFirst)
{
	heartbeat_send();
	ASSERT_EQ(payloads(TANK_ID, 1).size(), 1u);
	const std::string app_line = "(d0, q0, r0, m0, '" + dev2app_ + "',";
	const std::string bare_line = std::string("(d0, q0, r0, m0, '") + TANK_ID + "',";
	ASSERT_TRUE(broker.wait_log(bare_line, 10s));
	std::string log = broker.log();
	size_t app_at = log.find("Received PUBLISH from");
	for (; app_at != std::string::npos; app_at = log.find("Received PUBLISH from", app_at + 1))
		if (log.compare(log.find('(', app_at), app_line.size(), app_line) == 0)
			break;
	size_t bare_at = log.find(bare_line);
	ASSERT_NE(app_at, std::string::npos) << log;
	EXPECT_LT(app_at, bare_at) << log;
	// One publish on each heartbeat topic, both plain (other topics, such as the presence
	// topic, have their own rules).
	auto received = [&](const std::string& what) {
		int n = 0;
		for (size_t at = 0, end; at < log.size(); at = end + 1) {
			end = log.find('\n', at);
			if (end == std::string::npos)
				end = log.size();
			std::string line = log.substr(at, end - at);
			n += line.find("Received PUBLISH from") != std::string::npos && line.find(what) != std::string::npos;
		}
		return n;
	};
	EXPECT_EQ(received("'" + dev2app_ + "',"), 1) << log;
	EXPECT_EQ(received(std::string("'") + TANK_ID + "',"), 1) << log;
	EXPECT_EQ(received(app_line), 1) << log;
	EXPECT_EQ(received(bare_line), 1) << log;
}

// Without a power monitor the alarm judges the voltage the heartbeat reports, the converter's
// (input 0 times 5/2), not the monitor's silent -0.00125 V, which would read as critical.
TEST_F(HeartbeatBroker, AlarmJudgesTheConverterVoltageWhenNoMonitorAnswers)
{
	simboard::set_sim_input("ina226.present", 0);
	g_devcontrol_exit_count = 6;
	const struct {
		double ain0;   // volts on input 0; the battery is 2.5 times that
		int pin16, pin20;
		const char* warning;
	} rows[] = {
		{4.20, 1, 0, "[WARN] 电压警告"},   // 10.50 V: warning
		{4.60, 0, 0, nullptr},              // 11.50 V: healthy
		{3.80, 1, 1, "[WARN] 换电警告"},   // 9.50 V: critical
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.ain0);
		simboard::set_sim_input("ads1115.ain0", r.ain0);
		new_log();
		heartbeat_send();
		std::string log = new_log();
		EXPECT_EQ(simboard::pin(16).level, r.pin16);
		EXPECT_EQ(simboard::pin(20).level, r.pin20);
		if (r.warning)
			EXPECT_NE(log.find(r.warning), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
	}
}

TEST_F(HeartbeatBroker, TankSendsItsTurretAngleEveryCycle)
{
	g_device_type = 202;
	// 2.5 V reads as 2.49998 V (code 13333) and rounds to 180; 1.0 V (code 5333) to 72.
	// Nothing for 0 V or below.
	for (double volts : {2.5, 1.0, 0.0, -1.0, 2.5}) {
		simboard::set_sim_input("ads1115.ain2", volts);
		mqtt_wirte();
	}
	EXPECT_EQ(payloads(rtinfo_, 3), (std::vector<std::string>{R"({"type":"tank_angle","angle":180})",
								  R"({"type":"tank_angle","angle":72})",
								  R"({"type":"tank_angle","angle":180})"}));
	EXPECT_TRUE(payloads(dev2app_, 0).empty());
}

TEST_F(HeartbeatBroker, EveryTwoHundredthAngleIsLogged)
{
	g_device_type = 202;
	simboard::set_sim_input("ads1115.ain2", 1.0);
	const std::string line = R"([DEBUG] {"type":"tank_angle","angle":72})";
	auto logged = [&] { return new_log().find(line) != std::string::npos; };
	// The count runs on from earlier tests: go to the next logged message first.
	new_log();
	int before = 0;
	while (!logged()) {
		angle_mqtt_send();
		ASSERT_LT(++before, 201);
	}
	for (int i = 1; i < 200; i++) {
		angle_mqtt_send();
		ASSERT_FALSE(logged()) << "message " << i;
	}
	angle_mqtt_send();
	EXPECT_TRUE(logged());
}

} // namespace
