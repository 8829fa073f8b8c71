// The built controller as tank 0202 over the fixture broker, its chips' values from an inputs
// file: heartbeats on "dev2app/<id>" and the bare identifier with the file's battery voltage,
// the battery alarm lit while the tank stands, and turret angles on "dev_rtinfo/<id>" that
// follow edits of the file. The I2C traffic shows in the trace as one line per register access.
#include "broker.h"
#include "e2e_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* TANK_ID = "AB020200000001";	// model code 0202

class TankE2ETest : public VehicleE2ETest {
protected:
	void SetUp() override
	{
		prepare("vehicled-tank-e2e", TANK_ID, "2.0.1\n");
		write_file(work_ + "/thermal", "51234\n");
		inputs_ = work_ + "/inputs";
	}

	std::string inputs_;
};

TEST_F(TankE2ETest, HeartbeatsAlarmAndTurretAnglesFromTheInputsFile)
{
	// 10.2 V lies between the default thresholds 9.7 and 10.7: the warning level. 1.0 V on
	// AIN2 is a turret angle of 72 degrees.
	write_file(inputs_, "ina226.bus_voltage=10.2\nina226.current=0.8\nads1115.ain2=1.0\n");
	Broker broker;
	MqttTestClient app(broker.port());
	ASSERT_TRUE(app.subscribe("#"));
	// The configuration service refuses at once: the default thresholds apply.
	start(broker.port(), {{"VEHICLED_THERMAL_FILE", work_ + "/thermal"}, {"VEHICLED_SIM_INPUTS", inputs_}});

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
