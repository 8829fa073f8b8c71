// The bit-banged bus and the two chip drivers against the simulated INA226 and ADS1115: the
// bytes on the wire (as the simulated bus decodes them from the pin calls), the driver's
// scaling of raw register values, and the chips' measured values from the inputs file.
#include "core/gpio.h"
#include "gpio/sim_board.h"
#include "gpio/sim_i2c.h"
#include "peripherals/ads1115.h"
#include "peripherals/ina226.h"
#include "peripherals/softiic.h"
#include "test_support.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

class I2cBusTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		simboard::reset();
		simboard::clear_sim_inputs();
		chips_ = simboard::attach_i2c_chips();
		softiic_init();
		chips_.bus->clear_transfers();
	}
	void TearDown() override
	{
		simboard::record(false);
		simboard::clear_sim_inputs();
		simboard::reset();
	}
	std::vector<std::string> transfers() const { return chips_.bus->transfers(); }

	simboard::I2cChips chips_;
};

TEST_F(I2cBusTest, StartUpConfiguresAndCalibratesTheMonitor)
{
	EXPECT_EQ(ina225_init(), 0);
	// Configuration 0x4127, then calibration 0.00512 / (5 A / 32767 * 0.01 ohm) = 3355 = 0x0D1B,
	// each acknowledged byte by byte by the chip.
	EXPECT_EQ(transfers(), (std::vector<std::string>{"S 80+ 00+ 41+ 27+ P", "S 80+ 05+ 0D+ 1B+ P"}));
	EXPECT_EQ(chips_.ina226->configuration(), 0x4127);
	EXPECT_EQ(chips_.ina226->calibration(), 3355);
	EXPECT_FLOAT_EQ(currentLSB, 5.0f / 32767.0f);
}

TEST_F(I2cBusTest, RegisterReadAcknowledgesTheFirstByteOnly)
{
	simboard::set_sim_input("ina226.bus_voltage", 15.0);
	EXPECT_FLOAT_EQ(ina226_readbusvoltage(), 15.0f);
	// Pointer write, repeated start, read address; the master acknowledges the high byte
	// (SDA low on the ninth clock) and not the low byte.
	EXPECT_EQ(transfers(), std::vector<std::string>{"S 80+ 02+ S 81+ 2E+ E0- P"});
	auto accesses = chips_.ina226->accesses();
	ASSERT_EQ(accesses.size(), 1u);
	EXPECT_TRUE(accesses[0].read);
	EXPECT_EQ(accesses[0].reg, 0x02);
	EXPECT_EQ(accesses[0].value, 0x2EE0);
}

// The line sequence of each bus primitive, call by call, as the bus steps go: a start, a stop,
// a written byte with its acknowledge clock, and a read byte acknowledged or not, which ends
// with SDA back to input after its acknowledge clock (and a register read's stop then takes
// SDA as output again).
TEST_F(I2cBusTest, LineSequencesAndWaits)
{
	using Calls = std::vector<std::string>;
	const std::string wait = "delayMicroseconds 5";
	const Calls start = {"pinMode 0 1", "digitalWrite 0 1", "digitalWrite 1 1", wait,
			     "digitalWrite 0 0", wait, "digitalWrite 1 0", wait};
	const Calls stop = {"pinMode 0 1", "digitalWrite 0 0", "digitalWrite 1 0", wait,
			    "digitalWrite 1 1", wait, "digitalWrite 0 1", wait};
	auto written = [&](int byte) {
		Calls c = {"pinMode 0 1"};
		for (int bit = 7; bit >= 0; bit--)
			c.insert(c.end(), {"digitalWrite 0 " + std::to_string((byte >> bit) & 1), wait, "digitalWrite 1 1", wait,
					   "digitalWrite 1 0", wait});
		c.insert(c.end(), {"pinMode 0 0", wait, "digitalWrite 1 1", wait, "digitalRead 0", "digitalWrite 1 0",
				   "pinMode 0 1", wait});
		return c;
	};
	auto read = [&](int ack) {
		Calls c = {"pinMode 0 0"};
		for (int bit = 7; bit >= 0; bit--)
			c.insert(c.end(), {"digitalWrite 1 1", wait, "digitalRead 0", "digitalWrite 1 0", wait});
		c.insert(c.end(), {"pinMode 0 1", std::string("digitalWrite 0 ") + (ack ? "0" : "1"), wait,
				   "digitalWrite 1 1", wait, "digitalWrite 1 0", wait, "pinMode 0 0"});
		return c;
	};
	const struct {
		const char* name;
		std::function<void()> run;
		Calls expected;
	} rows[] = {
		{"start", [] { i2c_start(); }, start},
		{"stop", [] { i2c_stop(); }, stop},
		{"byte 0xA5 written", [] { i2c_write_byte(0xA5); }, written(0xA5)},
		{"byte read with acknowledge", [] { i2c_read_byte(1); }, read(1)},
		{"byte read without acknowledge", [] { i2c_read_byte(0); }, read(0)},
	};
	simboard::record(true);
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		simboard::clear_history();
		row.run();
		Calls calls;
		for (const auto& c : simboard::history()) {
			std::string text = c.name;
			for (long a : c.args)
				text += " " + std::to_string(a);
			calls.push_back(text);
		}
		EXPECT_EQ(calls, row.expected);
	}

	// A register read: the low byte's closing input mode, then the stop's output mode.
	simboard::clear_history();
	ina226_readbusvoltage();
	std::vector<std::string> modes;
	for (const auto& c : simboard::history())
		if (c.name == "pinMode")
			modes.push_back(std::to_string(c.args[0]) + " " + std::to_string(c.args[1]));
	ASSERT_GE(modes.size(), 5u);
	// The high byte's closing input, the low byte's input, output for its acknowledge and
	// closing input, the stop's output.
	EXPECT_EQ(std::vector<std::string>(modes.end() - 5, modes.end()),
		  (std::vector<std::string>{"0 0", "0 0", "0 1", "0 0", "0 1"}));
	// A register read is 128 waits of 5 us: 3 per start and stop, 27 per written byte, 19
	// per read byte.
	simboard::clear_history();
	ina226_readbusvoltage();
	int waits = 0;
	for (const auto& c : simboard::history()) {
		if (c.name == "delayMicroseconds") {
			EXPECT_EQ(c.args, std::vector<long>{5});
			waits++;
		}
	}
	EXPECT_EQ(waits, 128);
}

TEST_F(I2cBusTest, RawRegisterValuesScale)
{
	ina225_init();
	// Raw values as the chips' datasheets define them; the expected figures are the driver's
	// single-precision scaling (1.25 mV, currentLSB negated, 6.144 V / 32768).
	struct Row {
		uint8_t reg;
		uint16_t raw;
		float expected;
	};
	const Row monitor[] = {
		{0x02, 0x2EE0, 15.0f},       // 12000 counts
		{0x02, 0xFFFF, -0.00125f},   // what a silent bus gives
		{0x04, 0x0100, -256 * (5.0f / 32767.0f)},   // about -0.039 A
		{0x04, 0xFF00, 256 * (5.0f / 32767.0f)},    // about +0.039 A
		{0x04, 0x8000, 32768 * (5.0f / 32767.0f)},  // -32768 negated without overflow
	};
	for (const Row& row : monitor) {
		chips_.ina226->force_register(row.reg, row.raw);
		float got = row.reg == 0x02 ? ina226_readbusvoltage() : ina226_readcurrent();
		EXPECT_FLOAT_EQ(got, row.expected) << "register " << int(row.reg) << " raw " << row.raw;
		chips_.ina226->unforce();
	}
	// The scale on its own, from the datasheet: one count of the current register is the
	// calibrated LSB of 5 A / 2^15 (152.6 uA), so 256 counts are 39.06 mA, reported negated.
	chips_.ina226->force_register(0x04, 0x0100);
	EXPECT_NEAR(ina226_readcurrent(), -0.03906, 0.00002);
	chips_.ina226->unforce();

	// The converter's codes follow from the input at 6.144 V full scale.
	const std::pair<double, float> converter[] = {
		{3.072, 3.072f},     // code 16384
		{-6.144, -6.144f},   // code -32768
		{0.0, 0.0f},
		{7.0, 32767 * 6.144f / 32768.0f},   // beyond full scale: the code stops at 32767
	};
	for (const auto& [volts, expected] : converter) {
		simboard::set_sim_input("ads1115.ain3", volts);
		EXPECT_FLOAT_EQ(ads1115_read_channel(3), expected) << volts << " V";
	}
}

TEST_F(I2cBusTest, ChannelReadingWritesItsConfigWordThenReadsTheConversion)
{
	const uint16_t words[] = {0xC183, 0xD183, 0xE183, 0xF183};
	for (int channel = 0; channel < 4; channel++) {
		EXPECT_EQ(ads1115_config_word(channel), words[channel]);
		simboard::set_sim_input("ads1115.ain" + std::to_string(channel), 1.0 + channel);
	}
	chips_.bus->clear_transfers();
	// 3.0 V on AIN2 is code 16000 = 0x3E80.
	EXPECT_NEAR(ads1115_read_channel(2), 3.0f, 0.0002f);
	EXPECT_EQ(transfers(), (std::vector<std::string>{"S 90+ 01+ E1+ 83+ P", "S 90+ 00+ S 91+ 3E+ 80- P"}));
	EXPECT_EQ(chips_.ads1115->conversions(), 1);
	EXPECT_NEAR(ads1115_read_channel(0), 1.0f, 0.0002f);
	EXPECT_NEAR(ads1115_read_channel(3), 4.0f, 0.0002f);
	EXPECT_EQ(chips_.ads1115->config(), 0xF183 & 0x7FFF);   // the start bit is not stored
}

// Every reading converts in its own call: configuration written, delay(10), result read, so
// that no reading reports a conversion started before it (the turret angle of an earlier
// cycle, or of before a lost link).
TEST_F(I2cBusTest, EveryReadingConvertsAfterItsOwnConfigWrite)
{
	const std::string config2 = "S 90+ 01+ E1+ 83+ P";
	const std::string read = "S 90+ 00+ S 91+ 3E+ 80- P";   // 3.0 V is code 16000 = 0x3E80
	simboard::set_sim_input("ads1115.ain2", 3.0);
	chips_.bus->clear_transfers();
	simboard::record(true);
	simboard::clear_history();
	EXPECT_NEAR(ads1115_read_channel(2), 3.0f, 0.0002f);
	simboard::set_sim_input("ads1115.ain2", 1.0);
	EXPECT_NEAR(ads1115_read_channel(2), 1.0f, 0.0002f);
	int delays = 0;
	for (const simboard::Call& c : simboard::history()) {
		if (c.name == "delay") {
			EXPECT_EQ(c.args, std::vector<long>{10});
			delays++;
		}
	}
	EXPECT_EQ(delays, 2);
	ASSERT_EQ(transfers().size(), 4u);
	EXPECT_EQ(transfers()[0], config2);
	EXPECT_EQ(transfers()[1], read);
	EXPECT_EQ(transfers()[2], config2);
	EXPECT_EQ(chips_.ads1115->conversions(), 2);
}

TEST_F(I2cBusTest, ChannelsOutsideZeroToThreeTouchNoPin)
{
	simboard::record(true);
	simboard::clear_history();
	EXPECT_FLOAT_EQ(ads1115_read_channel(4), -1.0f);
	EXPECT_FLOAT_EQ(ads1115_read_channel(-1), -1.0f);
	EXPECT_TRUE(simboard::history().empty());
	EXPECT_TRUE(transfers().empty());
}

TEST_F(I2cBusTest, AbsentChipsNeverDriveTheBus)
{
	ina225_init();
	simboard::set_sim_input("ina226.present", 0);
	simboard::set_sim_input("ads1115.present", 0);
	chips_.bus->clear_transfers();
	chips_.ina226->clear_accesses();
	// Nobody acknowledges and SDA stays high: raw -1, below the heartbeat's 0.5 V switch.
	EXPECT_FLOAT_EQ(ina226_readbusvoltage(), -0.00125f);
	EXPECT_EQ(transfers(), std::vector<std::string>{"S 80- 02- S 81- FF+ FF- P"});
	EXPECT_FLOAT_EQ(ina226_readcurrent(), 1 * (5.0f / 32767.0f));
	EXPECT_FLOAT_EQ(ads1115_read_channel(0), -6.144f / 32768.0f);
	EXPECT_EQ(chips_.ads1115->conversions(), 0);
	EXPECT_TRUE(chips_.ina226->accesses().empty());
}

TEST_F(I2cBusTest, CurrentReadsZeroBeforeCalibration)
{
	currentLSB = 0;
	simboard::set_sim_input("ina226.current", 2.0);
	EXPECT_FLOAT_EQ(ina226_readcurrent(), 0.0f);
}

TEST_F(I2cBusTest, InputsFileIsReadAgainAtEveryReading)
{
	TempHome home;
	std::string path = home.path("inputs");
	ScopedEnv inputs("VEHICLED_SIM_INPUTS", path);
	ina225_init();

	// No file: the defaults, 12.0 V and 0.5 A (reported with its sign turned).
	EXPECT_NEAR(ina226_readbusvoltage(), 12.0f, 1e-4);
	EXPECT_NEAR(ina226_readcurrent(), -0.5f, 0.001);

	write_file(path, "# bench supply\nina226.bus_voltage = 11.1\nina226.current=-1.25\nbroken line\nads1115.ain1=2.5\n");
	EXPECT_NEAR(ina226_readbusvoltage(), 11.1f, 1e-4);
	EXPECT_NEAR(ina226_readcurrent(), 1.25f, 0.001);
	EXPECT_NEAR(ads1115_read_channel(1), 2.5f, 0.0002f);

	write_file(path, "ina226.bus_voltage=12.6\n");
	EXPECT_NEAR(ina226_readbusvoltage(), 12.6f, 1e-4);
	// Rewritten in place at once with the same size: still seen at the next reading.
	for (const char* volts : {"12.7", "12.8", "12.9"}) {
		write_file(path, std::string("ina226.bus_voltage=") + volts + "\n");
		EXPECT_NEAR(ina226_readbusvoltage(), std::stof(volts), 1e-4) << volts;
	}
	// Gone: the defaults again.
	std::remove(path.c_str());
	EXPECT_NEAR(ina226_readbusvoltage(), 12.0f, 1e-4);
	write_file(path, "ina226.bus_voltage=12.6\n");
	// A value set by a test wins over the file.
	simboard::set_sim_input("ina226.bus_voltage", 9.0);
	EXPECT_NEAR(ina226_readbusvoltage(), 9.0f, 1e-4);
}

TEST_F(I2cBusTest, TraceHoldsOneLinePerRegisterAccess)
{
	TempHome home;
	std::string trace = home.path("trace");
	ScopedEnv env("VEHICLED_SIM_TRACE", trace);
	simboard::reset();
	wiringPiSetup();   // opens the trace and brings the vehicle's chips
	auto chips = simboard::attached_i2c_chips();
	ASSERT_TRUE(chips.bus);
	simboard::set_sim_input("ina226.bus_voltage", 15.0);
	softiic_init();
	ina225_init();
	ina226_readbusvoltage();
	ads1115_read_channel(2);
	digitalWrite(16, 1);
	delayMicroseconds(5);

	std::vector<std::string> lines;
	for (const std::string& line : read_lines(trace)) {
		auto space = line.find(' ');
		ASSERT_NE(space, std::string::npos) << line;
		lines.push_back(line.substr(space + 1));
	}
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "wiringPiSetup",
				 "i2c 0x40 write 0x00 0x4127",
				 "i2c 0x40 write 0x05 0x0D1B",
				 "i2c 0x40 read 0x02 0x2EE0",
				 "i2c 0x48 write 0x01 0xE183",
				 "i2c 0x48 read 0x00 0x0000",
				 // other calls of the same thread are traced again, waits included
				 "digitalWrite 16 1",
				 "delayMicroseconds 5"}));
}

TEST_F(I2cBusTest, WiringPiSetupKeepsPartsAttachedBeforeIt)
{
	// The fixture attached a bus already: set-up adds no second one.
	wiringPiSetup();
	simboard::set_sim_input("ina226.bus_voltage", 15.0);
	EXPECT_FLOAT_EQ(ina226_readbusvoltage(), 15.0f);
	EXPECT_EQ(transfers().size(), 1u);

	simboard::reset();
	simboard::set_auto_devices(false);
	wiringPiSetup();
	softiic_init();
	EXPECT_FLOAT_EQ(ina226_readbusvoltage(), -0.00125f);
}

} // namespace
