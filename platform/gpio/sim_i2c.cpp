// Simulated I2C bus decoder, INA226 and ADS1115.
#include "sim_i2c.h"

#include "gpio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace simboard {
namespace {

// Turns level changes on two pins into I2C bytes and answers them from simulated registers.
// I2cBus::on_pin sorts changes into SCL edges, starts and stops; rising edges sample SDA, and
// falling edges advance the phase, call the chip and set drive_low_, which drive() reports to the
// board. RegisterChip turns bytes into 16-bit accesses and calls the register hooks of Ina226Sim
// and Ads1115Sim with lock_ already held, so those hooks must not lock it again. The bus's
// decoding state has no lock of its own; log_lock_ covers only the transfer text.
constexpr size_t LOG_LIMIT = 256;

std::string hex(unsigned value, int digits)
{
	char text[16];
	std::snprintf(text, sizeof text, "0x%0*X", digits, value);
	return text;
}

// The bounds are tested before rounding because llround has no defined result for a value outside
// its range. NaN fails both comparisons, so it is caught first and becomes 0.
int64_t clamp_round(double value, int64_t low, int64_t high)
{
	if (std::isnan(value))
		return 0;
	if (value <= static_cast<double>(low))
		return low;
	if (value >= static_cast<double>(high))
		return high;
	return std::llround(value);
}

std::mutex s_attached_lock;
I2cChips s_attached;

} // namespace

std::vector<I2cAccess> I2cChip::accesses() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return std::vector<I2cAccess>(accesses_.begin(), accesses_.end());
}

void I2cChip::clear_accesses()
{
	std::lock_guard<std::mutex> guard(lock_);
	accesses_.clear();
}

void I2cChip::note_access(bool read, uint8_t reg, uint16_t value)
{
	{
		// The lock ends with this block, so the trace line is built and written without holding
		// it.
		std::lock_guard<std::mutex> guard(lock_);
		accesses_.push_back(I2cAccess{read, reg, value});
		if (accesses_.size() > LOG_LIMIT)
			accesses_.pop_front();
	}
	if (tracing())
		trace_line("i2c " + hex(address_, 2) + (read ? " read " : " write ") + hex(reg, 2) + " " + hex(value, 4));
}

bool RegisterChip::select(bool)
{
	std::lock_guard<std::mutex> guard(lock_);
	// One snapshot of the inputs serves the chip until it is next addressed, so an edit in the
	// middle of a transfer does not mix old and new values.
	inputs_ = SimInputs::load();
	if (!present(inputs_))
		return false;
	// Only the byte count restarts. pointer_ stays, which lets a master write the pointer, send a
	// repeated start and read that register.
	index_ = 0;
	return true;
}

void RegisterChip::write(uint8_t byte)
{
	bool done = false;
	uint16_t value = 0;
	{
		std::lock_guard<std::mutex> guard(lock_);
		if (index_ == 0) {
			pointer_ = byte;
		} else if (index_ == 1) {
			high_ = byte;
		} else if (index_ == 2) {
			// Bytes 05 0D 1B after the address store 0x0D1B in register 0x05. A lone pointer byte
			// never gets here, so it changes no register and logs no access.
			value = static_cast<uint16_t>(high_ << 8 | byte);
			write_register(pointer_, value, inputs_);
			done = true;
		}
		// The count stops at 3, so bytes after the first value are ignored and do not overwrite
		// it.
		index_ = std::min(index_ + 1, 3);
	}
	// note_access takes lock_ itself, and std::mutex is not recursive, so the call has to wait
	// until the block above has released it.
	if (done)
		note_access(false, pointer_, value);
}

uint8_t RegisterChip::read()
{
	bool done = false;
	uint8_t byte;
	{
		std::lock_guard<std::mutex> guard(lock_);
		if (index_ % 2 == 0) {
			// The whole register is latched on the high byte, so both halves come from one value
			// even if a conversion lands between them. The access is logged only once the low byte
			// is read.
			latched_ = read_register(pointer_, inputs_);
			byte = static_cast<uint8_t>(latched_ >> 8);
		} else {
			byte = static_cast<uint8_t>(latched_ & 0xFF);
			done = true;
		}
		index_ = (index_ + 1) % 2;
	}
	if (done)
		note_access(true, pointer_, latched_);
	return byte;
}

void RegisterChip::release()
{
	std::lock_guard<std::mutex> guard(lock_);
	index_ = 0;
}

Ina226Sim::Ina226Sim(uint8_t address) : RegisterChip(address) {}

void Ina226Sim::force_register(uint8_t reg, uint16_t raw)
{
	std::lock_guard<std::mutex> guard(lock_);
	forced_[reg] = true;
	forced_value_[reg] = raw;
}

void Ina226Sim::unforce()
{
	std::lock_guard<std::mutex> guard(lock_);
	std::fill(std::begin(forced_), std::end(forced_), false);
}

uint16_t Ina226Sim::configuration() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return config_;
}

uint16_t Ina226Sim::calibration() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return calibration_;
}

bool Ina226Sim::present(const SimInputs& inputs)
{
	return inputs.get("ina226.present", 1) != 0;
}

uint16_t Ina226Sim::read_register(uint8_t reg, const SimInputs& inputs)
{
	// Forcing comes before the switch, so it also hides stored registers such as the
	// configuration. Writes still reach the stored fields and show again after unforce().
	if (forced_[reg])
		return forced_value_[reg];
	// Bus voltage 1.25 mV per count, never negative; shunt voltage 2.5 uV per count.
	int64_t bus = clamp_round(inputs.get("ina226.bus_voltage", 12.0) / 0.00125, 0, 0x7FFF);
	// With the defaults, 0.5 A * 0.01 ohm / 2.5 uV gives 2000 counts, and 12 V gives a bus count
	// of 9600. A calibration of 2048 then makes the current register 2000 too.
	int64_t shunt = clamp_round(inputs.get("ina226.current", 0.5) * SHUNT_OHMS / 2.5e-6, -32768, 32767);
	int64_t current = std::clamp<int64_t>(shunt * calibration_ / 2048, -32768, 32767);
	switch (reg) {
	case 0x00:
		return config_;
	case 0x01:
		return static_cast<uint16_t>(shunt);
	case 0x02:
		return static_cast<uint16_t>(bus);
	case 0x03:
		// The sign of the current is dropped. For 2000 and 9600 the result is 960; the largest
		// product, 32768 * 32767 / 20000, still fits 16 bits.
		return static_cast<uint16_t>(std::min<int64_t>(std::abs(current) * bus / 20000, 0xFFFF));
	case 0x04:
		return static_cast<uint16_t>(current);
	case 0x05:
		return calibration_;
	case 0x06:
		return mask_enable_;
	case 0x07:
		return alert_limit_;
	case 0xFE:
		return 0x5449;   // manufacturer "TI"
	case 0xFF:
		return 0x2260;   // die id
	default:
		return 0;
	}
}

void Ina226Sim::write_register(uint8_t reg, uint16_t value, const SimInputs&)
{
	switch (reg) {
	case 0x00:
		if (value & 0x8000) {   // reset bit: every register back to power-on
			config_ = 0x4127;
			calibration_ = 0;
			mask_enable_ = 0;
			alert_limit_ = 0;
		} else {
			config_ = value;
		}
		break;
	case 0x05:
		calibration_ = value & 0x7FFF;   // bit 15 is void
		break;
	case 0x06:
		mask_enable_ = value;
		break;
	case 0x07:
		alert_limit_ = value;
		break;
	default:
		break;   // read-only registers
	}
}

Ads1115Sim::Ads1115Sim(uint8_t address) : RegisterChip(address) {}

int Ads1115Sim::conversions() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return conversions_;
}

uint16_t Ads1115Sim::config() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return config_;
}

bool Ads1115Sim::present(const SimInputs& inputs)
{
	return inputs.get("ads1115.present", 1) != 0;
}

int16_t Ads1115Sim::convert(const SimInputs& inputs) const
{
	static const double full_scale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};
	double ain[4];
	for (int i = 0; i < 4; i++)
		ain[i] = inputs.get("ads1115.ain" + std::to_string(i), 0.0);
	// Bits 14 to 12 pick the input and bits 11 to 9 the range. A stored 0x4583 gives mux 4 (AIN0
	// alone) and 2.048 V, so 1.024 V converts to 16384.
	int mux = (config_ >> 12) & 7;
	double volts;
	switch (mux) {
	case 0: volts = ain[0] - ain[1]; break;
	case 1: volts = ain[0] - ain[3]; break;
	case 2: volts = ain[1] - ain[3]; break;
	case 3: volts = ain[2] - ain[3]; break;
	default: volts = ain[mux - 4]; break;   // single-ended against GND
	}
	double fs = full_scale[(config_ >> 9) & 7];
	return static_cast<int16_t>(clamp_round(volts / fs * 32768.0, -32768, 32767));
}

// No timer runs: a finished result moves over only when a register is read or the config is
// written. Call with lock_ held.
void Ads1115Sim::settle()
{
	if (ready_ns_ != 0 && now_ns() >= ready_ns_) {
		conversion_ = pending_;
		ready_ns_ = 0;
	}
}

uint16_t Ads1115Sim::read_register(uint8_t reg, const SimInputs& inputs)
{
	settle();
	bool continuous = (config_ & 0x0100) == 0;
	// Only the low two bits of the pointer count, so 0x05 reaches the same register as 0x01.
	switch (reg & 0x03) {
	case 0x00:
		if (continuous)
			conversion_ = convert(inputs);
		return static_cast<uint16_t>(conversion_);
	case 0x01:
		// The start bit reads 1 while no conversion is under way.
		return static_cast<uint16_t>(config_ | (ready_ns_ == 0 ? 0x8000 : 0));
	case 0x02:
		return lo_thresh_;
	default:
		return hi_thresh_;
	}
}

void Ads1115Sim::write_register(uint8_t reg, uint16_t value, const SimInputs& inputs)
{
	static const int samples_per_second[8] = {8, 16, 32, 64, 128, 250, 475, 860};
	switch (reg & 0x03) {
	case 0x01: {
		// A result already due must land first, or the new conversion would overwrite pending_ and
		// lose it.
		settle();
		// The start bit is not stored, since reads derive it from ready_ns_.
		config_ = value & 0x7FFF;
		bool continuous = (config_ & 0x0100) == 0;
		// In single-shot mode, a write without the start bit only changes the settings; a
		// conversion under way keeps its value and its due time.
		if (!(value & 0x8000) && !continuous)
			break;
		pending_ = convert(inputs);
		// The value is fixed at the start and only its arrival is delayed. Config 0x8583 selects
		// index 4, 128 samples per second, so it lands after 7,812,500 ns.
		ready_ns_ = now_ns() + 1000000000LL / samples_per_second[(config_ >> 5) & 7];
		conversions_++;
		break;
	}
	case 0x02:
		lo_thresh_ = value;
		break;
	case 0x03:
		hi_thresh_ = value;
		break;
	default:
		break;   // the conversion register is read-only
	}
}

I2cBus::I2cBus(int sda, int scl) : sda_(sda), scl_(scl) {}

void I2cBus::add(std::shared_ptr<I2cChip> chip)
{
	chips_.push_back(std::move(chip));
}

int I2cBus::drive(int pin)
{
	// 0 pulls the pin low and -1 leaves it alone; a chip never drives SDA high.
	return pin == sda_ && drive_low_ ? 0 : -1;
}

bool I2cBus::owns_trace(int pin) const
{
	return pin == sda_ || pin == scl_;
}

void I2cBus::on_pin(int pin, int level, int mode)
{
	// A pin that is not an output is released: the pull-up holds it high.
	int out = mode == GPIO_OUTPUT ? (level ? 1 : 0) : 1;
	if (pin == scl_) {
		// Setting SCL to the level it already has is no edge; counting it would shift a bit in
		// twice.
		if (out == scl_level_)
			return;
		scl_level_ = out;
		if (out)
			on_rising();
		else
			on_falling();
		return;
	}
	if (pin != sda_)
		return;
	// The combined line is compared, not the master's pin alone: if a chip is holding SDA low, the
	// master's change is invisible and makes no start or stop.
	int before = line();
	master_sda_ = out;
	int after = line();
	if (!scl_level_ || before == after)
		return;
	// SDA changing while SCL is high is a start (falling) or a stop (rising).
	if (after)
		on_stop();
	else
		on_start();
}

void I2cBus::on_start()
{
	// A repeated start arrives without a stop, so the previous chip is released here as well.
	if (target_)
		target_->release();
	target_.reset();
	phase_ = Phase::receive;
	address_byte_ = true;
	reading_ = false;
	bits_ = 0;
	shift_ = 0;
	drive_low_ = false;
	std::lock_guard<std::mutex> guard(log_lock_);
	// A start that follows a start with no byte between them (the pins' set-up can make one)
	// opens the same transfer.
	if (current_.empty())
		current_ = "S";
	else if (current_ != "S")
		current_ += " S";
}

void I2cBus::on_stop()
{
	if (target_)
		target_->release();
	target_.reset();
	phase_ = Phase::idle;
	drive_low_ = false;
	std::lock_guard<std::mutex> guard(log_lock_);
	if (current_.empty())
		return;
	transfers_.push_back(current_ + " P");
	if (transfers_.size() > LOG_LIMIT)
		transfers_.pop_front();
	current_.clear();
}

void I2cBus::on_rising()
{
	switch (phase_) {
	case Phase::receive:
		// The rise before a stop also samples a bit here; it does no harm, because the next start
		// clears bits_ and shift_.
		if (bits_ < 8) {
			shift_ = static_cast<uint8_t>(shift_ << 1 | line());
			bits_++;
		}
		break;
	case Phase::receive_ack:
	case Phase::send_ack: {
		char text[8];
		// The ninth clock logs the combined line, so "+" means SDA was low whether chip or master
		// pulled it.
		std::snprintf(text, sizeof text, " %02X%c", byte_, line() ? '-' : '+');
		note(text);
		if (phase_ == Phase::send_ack)
			reading_ = line() == 0;   // the master asks for another byte
		break;
	}
	default:
		break;
	}
}

void I2cBus::on_falling()
{
	switch (phase_) {
	case Phase::receive:
		// The fall that follows a start finds no bits yet and must not end a byte.
		if (bits_ < 8)
			break;
		byte_ = shift_;
		if (address_byte_) {
			// The low bit is the direction and the rest the address: 0x81 reads from chip 0x40,
			// 0x80 writes to it.
			reading_ = byte_ & 1;
			for (auto& chip : chips_) {
				if (chip->address() == byte_ >> 1 && chip->select(reading_)) {
					target_ = chip;
					break;
				}
			}
		} else if (target_) {
			target_->write(byte_);
		}
		// The addressed chip acknowledges every byte written to it.
		drive_low_ = target_ != nullptr;
		phase_ = Phase::receive_ack;
		break;
	case Phase::receive_ack:
		drive_low_ = false;
		// The chip's first data bit must be on SDA before the next rise, so the byte is loaded on
		// the fall that ends the acknowledge.
		if (address_byte_ && target_ && reading_) {
			load_send_byte();
		} else {
			// Without a chip the bytes still go by; they are logged as the master clocks them.
			phase_ = Phase::receive;
			bits_ = 0;
			shift_ = 0;
		}
		address_byte_ = false;
		break;
	case Phase::send:
		bits_++;
		if (bits_ < 8) {
			// bits_ counts the bits already clocked out: after the first fall it is 1, and 0x40
			// selects bit 6.
			drive_low_ = !(byte_ & (0x80 >> bits_));
		} else {
			drive_low_ = false;   // released for the master's acknowledge
			phase_ = Phase::send_ack;
		}
		break;
	case Phase::send_ack:
		if (reading_) {
			load_send_byte();
		} else {
			phase_ = Phase::idle;   // not acknowledged: the chip waits for a stop
			if (target_)
				target_->release();
		}
		break;
	default:
		break;
	}
}

// Needs target_ set. Sending begins only with a chip selected, and the start or stop that clears
// target_ also leaves the sending phases.
void I2cBus::load_send_byte()
{
	byte_ = target_->read();
	bits_ = 0;
	drive_low_ = !(byte_ & 0x80);
	phase_ = Phase::send;
}

void I2cBus::note(const std::string& text)
{
	std::lock_guard<std::mutex> guard(log_lock_);
	current_ += text;
}

std::vector<std::string> I2cBus::transfers() const
{
	std::lock_guard<std::mutex> guard(log_lock_);
	return std::vector<std::string>(transfers_.begin(), transfers_.end());
}

void I2cBus::clear_transfers()
{
	std::lock_guard<std::mutex> guard(log_lock_);
	transfers_.clear();
}

I2cChips attach_i2c_chips()
{
	I2cChips chips;
	chips.bus = std::make_shared<I2cBus>();
	chips.ina226 = std::make_shared<Ina226Sim>();
	chips.ads1115 = std::make_shared<Ads1115Sim>();
	chips.bus->add(chips.ina226);
	chips.bus->add(chips.ads1115);
	// The chips are added first, so the board never sees the bus without them.
	attach(chips.bus);
	std::lock_guard<std::mutex> guard(s_attached_lock);
	s_attached = chips;
	return chips;
}

I2cChips attached_i2c_chips()
{
	std::lock_guard<std::mutex> guard(s_attached_lock);
	// The copy shares ownership, so the chips stay alive for the caller even if a later attach
	// replaces them here.
	return s_attached;
}

} // namespace simboard
