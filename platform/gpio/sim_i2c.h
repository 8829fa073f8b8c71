// Simulated I2C parts on the simulated board: a bus decoder on the SDA and SCL pins (wiringPi
// 0 and 1 on the vehicles) and the chips wired to it, a TI INA226 power monitor (0x40) and a
// TI ADS1115 converter (0x48). The bus watches what the master does to the lines (start,
// repeated start, stop, the eight data bits and the ninth acknowledge clock) and hands whole
// bytes to the addressed chip; a chip pulls SDA low for its acknowledge and for the zero bits
// it sends, and never drives SDA when it is absent, so the bus then reads all ones. Registers
// travel most significant byte first. Measured values come from SimInputs (sim_inputs.h),
// loaded again whenever a transfer addresses a chip. Each register access is one trace line:
// "<ns> i2c 0x40 read 0x02 0x2EE0". All of it runs inside the board's calls, under its lock;
// the queries for tests may be called from any thread.
#pragma once

#include "sim_board.h"
#include "sim_inputs.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simboard {

constexpr int I2C_SDA_PIN = 0;
constexpr int I2C_SCL_PIN = 1;
constexpr uint8_t INA226_ADDRESS = 0x40;
constexpr uint8_t ADS1115_ADDRESS = 0x48;

// One 16-bit register access as the chip saw it.
struct I2cAccess {
	bool read;
	uint8_t reg;
	uint16_t value;
};

// A chip on the bus, spoken to in whole bytes.
class I2cChip {
public:
	explicit I2cChip(uint8_t address) : address_(address) {}
	virtual ~I2cChip() = default;
	uint8_t address() const { return address_; }

	// An address byte named this chip. False: it does not answer (not fitted).
	virtual bool select(bool read) = 0;
	// A byte the master wrote after the address byte.
	virtual void write(uint8_t byte) = 0;
	// The next byte the chip sends.
	virtual uint8_t read() = 0;
	// A stop or a repeated start ended the chip's part in the transfer.
	virtual void release() = 0;

	// The last 256 register accesses, oldest first.
	std::vector<I2cAccess> accesses() const;
	void clear_accesses();

protected:
	// Records an access and writes its trace line.
	void note_access(bool read, uint8_t reg, uint16_t value);
	mutable std::mutex lock_;

private:
	uint8_t address_;
	std::deque<I2cAccess> accesses_;
};

// The register protocol both TI chips share: the first byte written after the address is the
// register pointer, the next two are a 16-bit value for that register; reads return the
// pointed register, high byte first, again and again.
class RegisterChip : public I2cChip {
public:
	using I2cChip::I2cChip;
	bool select(bool read) override;
	void write(uint8_t byte) override;
	uint8_t read() override;
	void release() override;

protected:
	virtual bool present(const SimInputs& inputs) = 0;
	virtual uint16_t read_register(uint8_t reg, const SimInputs& inputs) = 0;
	virtual void write_register(uint8_t reg, uint16_t value, const SimInputs& inputs) = 0;

private:
	SimInputs inputs_;
	uint8_t pointer_ = 0;
	int index_ = 0;        // bytes written or read since the address byte
	uint8_t high_ = 0;     // first byte of a value being written
	uint16_t latched_ = 0; // register being read out
};

// INA226 current and power monitor, converting continuously. Inputs: "ina226.present" (1),
// "ina226.bus_voltage" (volts, 12.0), "ina226.current" (amperes through the shunt, 0.5). The
// current register follows the datasheet: shunt voltage (2.5 uV per count across the board's
// 0.01 ohm shunt) times the calibration register / 2048, so it reads 0 until calibrated.
class Ina226Sim : public RegisterChip {
public:
	static constexpr double SHUNT_OHMS = 0.01;

	explicit Ina226Sim(uint8_t address = INA226_ADDRESS);
	// Answers reg with raw instead of a measurement until unforce() (edge values for tests).
	void force_register(uint8_t reg, uint16_t raw);
	void unforce();
	// The configuration (0x00) and calibration (0x05) registers as last written.
	uint16_t configuration() const;
	uint16_t calibration() const;

protected:
	bool present(const SimInputs& inputs) override;
	uint16_t read_register(uint8_t reg, const SimInputs& inputs) override;
	void write_register(uint8_t reg, uint16_t value, const SimInputs& inputs) override;

private:
	uint16_t config_ = 0x4127;   // power-on value
	uint16_t calibration_ = 0;
	uint16_t mask_enable_ = 0;
	uint16_t alert_limit_ = 0;
	bool forced_[256] = {};
	uint16_t forced_value_[256] = {};
};

// ADS1115 four-channel 16-bit converter. Inputs: "ads1115.present" (1), "ads1115.ain0" to
// "ads1115.ain3" (volts, 0). A write of the config register with the start bit set begins a
// single-shot conversion of the selected multiplexer input at the selected gain; its result
// reaches the conversion register one sample period (1 / data rate) later. In continuous mode
// every read of the conversion register converts afresh.
class Ads1115Sim : public RegisterChip {
public:
	explicit Ads1115Sim(uint8_t address = ADS1115_ADDRESS);
	int conversions() const;
	uint16_t config() const;

protected:
	bool present(const SimInputs& inputs) override;
	uint16_t read_register(uint8_t reg, const SimInputs& inputs) override;
	void write_register(uint8_t reg, uint16_t value, const SimInputs& inputs) override;

private:
	int16_t convert(const SimInputs& inputs) const;
	void settle();

	uint16_t config_ = 0x8583;   // power-on value: single-shot, AIN0-AIN1, 2.048 V, 128 SPS
	uint16_t lo_thresh_ = 0x8000;
	uint16_t hi_thresh_ = 0x7FFF;
	int16_t conversion_ = 0;
	int16_t pending_ = 0;
	int64_t ready_ns_ = 0;       // when the pending result lands; 0: none pending
	int conversions_ = 0;
};

// The bus decoder, a Device on the SDA and SCL pins. It owns their trace: calls on them stay
// out of the trace file, the chips' one-line accesses stand in for them.
class I2cBus : public Device {
public:
	I2cBus(int sda = I2C_SDA_PIN, int scl = I2C_SCL_PIN);
	void add(std::shared_ptr<I2cChip> chip);

	void on_pin(int pin, int level, int mode) override;
	int drive(int pin) override;
	bool owns_trace(int pin) const override;

	// The last 256 transfers, each from start to stop as text: "S 80+ 05+ 0D+ 1B+ P" (bytes
	// in hex, "+" acknowledged, that is SDA low on the ninth clock, "-" not; "S" again for a
	// repeated start). A transfer still open is not listed.
	std::vector<std::string> transfers() const;
	void clear_transfers();

private:
	enum class Phase { idle, receive, receive_ack, send, send_ack };

	int line() const { return master_sda_ && !drive_low_ ? 1 : 0; }
	void on_start();
	void on_stop();
	void on_rising();
	void on_falling();
	void load_send_byte();
	void note(const std::string& text);

	int sda_;
	int scl_;
	std::vector<std::shared_ptr<I2cChip>> chips_;
	int master_sda_ = 1;   // the master's SDA: its output level, or 1 when released
	int scl_level_ = 1;
	bool drive_low_ = false;
	Phase phase_ = Phase::idle;
	bool address_byte_ = false;
	bool reading_ = false;
	std::shared_ptr<I2cChip> target_;
	int bits_ = 0;
	uint8_t shift_ = 0;
	uint8_t byte_ = 0;     // byte on the wire in the current ninth clock

	mutable std::mutex log_lock_;
	std::string current_;
	std::deque<std::string> transfers_;
};

// The vehicle's bus as wired on the board: INA226 at 0x40 and ADS1115 at 0x48 on pins 0 and 1.
struct I2cChips {
	std::shared_ptr<I2cBus> bus;
	std::shared_ptr<Ina226Sim> ina226;
	std::shared_ptr<Ads1115Sim> ads1115;
};

// Builds and attaches the vehicle's bus. wiringPiSetup calls it on a board with no device yet.
I2cChips attach_i2c_chips();
// The chips of the last attach_i2c_chips() (empty pointers before the first).
I2cChips attached_i2c_chips();

} // namespace simboard
