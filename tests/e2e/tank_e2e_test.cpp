// The built controller as tank 0202 over the fixture broker, its chips' values from an inputs
// file: heartbeats on "dev2app/<id>" and the bare identifier with the file's battery voltage,
// the battery alarm lit while the tank stands, and turret angles on "dev_rtinfo/<id>" that
// follow edits of the file. The I2C traffic shows in the trace as one line per register access.
#include "broker.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* TANK_ID = "AB020200000001";	// model code 0202

class TankE2ETest : public ::testing::Test {
protected:
	void SetUp() override
	{
		work_ = make_temp_dir("vehicled-tank-e2e");
		chmod(work_.c_str(), 0755);
		home_ = work_ + "/home";
		ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
		write_file(home_ + "/Deviceld.txt", std::string(TANK_ID) + "\n");
		write_file(home_ + "/version.conf", "2.0.1\n");
		write_file(work_ + "/thermal", "51234\n");
		inputs_ = work_ + "/inputs";
		trace_ = work_ + "/trace";
	}
	void TearDown() override
	{
		if (HasFailure() && proc_) {
			std::printf("--- controller log ---\n%s\n--- stderr ---\n%s\n",
				    read_file(home_ + "/log/log.log").c_str(), proc_->err().c_str());
		}
		proc_.reset();
		remove_tree(work_);
	}

	std::string work_, home_, inputs_, trace_;
	FakeTools tools_;
	std::optional<VehicledProcess> proc_;
};

TEST_F(TankE2ETest, HeartbeatsAlarmAndTurretAnglesFromTheInputsFile)
{
	// 10.2 V lies between the default thresholds 9.7 and 10.7: the warning level. 1.0 V on
	// AIN2 is a turret angle of 72 degrees.
	write_file(inputs_, "ina226.bus_voltage=10.2\nina226.current=0.8\nads1115.ain2=1.0\n");
	Broker broker;
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.subscribe("#"));
	proc_.emplace(std::map<std::string, std::string>{
			      {"VEHICLED_HOME", home_},
			      {"VEHICLED_BROKER_PORT", std::to_string(broker.port())},
			      {"VEHICLED_BROKER_USER", "vehicled"},
			      {"VEHICLED_BROKER_PASSWORD", "qorvu"},
			      {"VEHICLED_CONFIG_HOST", "127.0.0.1:1"},	// refused at once: default thresholds
			      {"VEHICLED_CONFIG_TIMEOUT", "2"},
			      {"VEHICLED_THERMAL_FILE", work_ + "/thermal"},
			      {"VEHICLED_SIM_INPUTS", inputs_},
			      {"VEHICLED_SIM_TRACE", trace_}},
		      work_);
	ASSERT_GT(proc_->pid(), 0);

	const std::string rtinfo = std::string("dev_rtinfo/") + TANK_ID;
	const std::string dev2app = std::string("dev2app/") + TANK_ID;
	auto angle = app.wait_message([&](const MqttMessage& m) { return m.topic == rtinfo; }, 90s);
	ASSERT_TRUE(angle) << broker.log();
	EXPECT_EQ(angle->payload, R"({"type":"tank_angle","angle":72})");

	ASSERT_EQ(app.wait_count(dev2app, 1, 20s), 1u);
	ASSERT_EQ(app.wait_count(TANK_ID, 1, 5s), 1u);
	std::string beat = app.messages(dev2app)[0].payload;
	EXPECT_EQ(app.messages(TANK_ID)[0].payload, beat);
	EXPECT_NE(beat.find(std::string(R"("ID":"app2dev/)") + TANK_ID + R"(","V":"10.20","I":"-0.80","Tem":"51.23°C","version":"2.0.1\n"},"head":{"message_type":1}})"),
		  std::string::npos) << beat;

	// The file is read again at every conversion.
	write_file(inputs_, "ina226.bus_voltage=10.2\nads1115.ain2=2.5\n");
	EXPECT_TRUE(app.wait_message([&](const MqttMessage& m) {
		return m.topic == rtinfo && m.payload == R"({"type":"tank_angle","angle":180})";
	}, 10s));
	// Somewhat under 20 angle messages a second: a 45 ms cycle plus a 10 ms conversion.
	size_t before = app.messages(rtinfo).size();
	std::this_thread::sleep_for(2s);
	size_t per_two_seconds = app.messages(rtinfo).size() - before;
	EXPECT_GT(per_two_seconds, 10u);
	EXPECT_LT(per_two_seconds, 40u);

	// The warning light came on while the tank stood; the bus shows only as register accesses.
	std::string trace = read_file(trace_);
	EXPECT_NE(trace.find(" digitalWrite 16 1\n"), std::string::npos);
	EXPECT_EQ(trace.find(" digitalWrite 20 1\n"), std::string::npos);
	EXPECT_NE(trace.find(" i2c 0x40 write 0x00 0x4127\n"), std::string::npos);
	EXPECT_NE(trace.find(" i2c 0x40 write 0x05 0x0D1B\n"), std::string::npos);
	EXPECT_NE(trace.find(" i2c 0x40 read 0x02 0x1FE0\n"), std::string::npos);   // 10.2 V: 8160 counts
	EXPECT_NE(trace.find(" i2c 0x48 write 0x01 0xE183\n"), std::string::npos);
	EXPECT_EQ(trace.find(" digitalWrite 0 "), std::string::npos);
	EXPECT_EQ(trace.find(" delayMicroseconds 5\n"), std::string::npos);
	EXPECT_NE(read_file(home_ + "/log/log.log").find("[WARN] 电压警告"), std::string::npos);
}

} // namespace
