// Infrared NEC transceiver: bit-banged frames out on pin 25, decoded from pin 6.
#include "peripherals/infrared.h"

#include "core/delay.h"
#include "core/gpio.h"
#include "logger/mylog.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int LEADER_MARK_US = 9000;
constexpr int LEADER_SPACE_US = 4500;
constexpr int BIT_MARK_US = 560;
constexpr int ZERO_SPACE_US = 560;
constexpr int ONE_SPACE_US = 1690;
constexpr int FRAME_PAUSE_US = 500000;
constexpr int LEADER_SKIP_US = 8500;   // most of the leader mark
// Sampled this long after a bit's space begins: a 0 bit's 560 us space has then given way to
// the next mark (until 1120 us), a 1 bit's 1690 us space has not. The middle of that mark,
// so lateness and the receiver's stretching of marks both have 280 us.
constexpr int BIT_SAMPLE_US = 840;
// Polling step while waiting for an edge: far below the 560 us elements, and a sleep, so
// waiting for a remote costs no processor.
constexpr int POLL_US = 20;

void mark_space(int mark_us, int space_us)
{
	digitalWrite(IR_TX_PIN, 1);
	delay_us(mark_us);
	digitalWrite(IR_TX_PIN, 0);
	delay_us(space_us);
}

void wait_level(int level)
{
	while (digitalRead(IR_RX_PIN) != level)
		delay_us(POLL_US);
}

uint32_t receive_frame()
{
	wait_level(1);            // the leader mark
	delay_us(LEADER_SKIP_US);
	wait_level(0);            // the leader space
	wait_level(1);            // the first bit's mark
	uint32_t value = 0;
	for (int bit = 31; bit >= 0; bit--) {
		wait_level(0);    // the mark ends: the space that tells the bit begins
		delay_us(BIT_SAMPLE_US);
		if (digitalRead(IR_RX_PIN) == 0) {
			value |= 1u << bit;
			wait_level(1);   // the next mark (after bit 0, the closing mark)
		}
	}
	wait_level(0);            // the closing mark ends
	return value;
}

} // namespace

int infrared_Init()
{
	pinMode(IR_TX_PIN, GPIO_OUTPUT);
	pinMode(IR_RX_PIN, GPIO_INPUT);
	return 0;
}

void pad_and_convert(const char* text, uint32_t* values, int* count)
{
	*count = 0;
	size_t len = text ? std::strlen(text) : 0;
	if (!text || len > IR_HEX_DIGITS) {
		my_zlog_warn("红外发送文本超过16个字符，未发送: %zu", len);
		return;
	}
	char padded[IR_HEX_DIGITS + 1] = {};
	std::memset(padded, '0', IR_HEX_DIGITS - len);
	std::memcpy(padded + (IR_HEX_DIGITS - len), text, len);
	for (int offset = 0; offset < IR_HEX_DIGITS; offset += 8) {
		char chunk[9] = {};
		std::memcpy(chunk, padded + offset, 8);
		unsigned int value = 0;
		if (std::sscanf(chunk, "%x", &value) != 1)
			value = 0;
		values[(*count)++] = value;
	}
}

void sendNEC(uint32_t value)
{
	mark_space(LEADER_MARK_US, LEADER_SPACE_US);
	for (int bit = 31; bit >= 0; bit--)
		mark_space(BIT_MARK_US, (value >> bit) & 1 ? ONE_SPACE_US : ZERO_SPACE_US);
	// The closing mark ends the last bit's space; without it a receiver cannot tell bit 0.
	digitalWrite(IR_TX_PIN, 1);
	delay_us(BIT_MARK_US);
	digitalWrite(IR_TX_PIN, 0);
	digitalWrite(IR_RX_PIN, 0);
	delay_us(FRAME_PAUSE_US);
}

void sendHexString(const char* text)
{
	uint32_t values[2] = {};
	int count = 0;
	pad_and_convert(text, values, &count);
	for (int i = 0; i < count; i++)
		sendNEC(values[i]);
}

int infrared_receive(int n, uint32_t* values)
{
	if (n < 1 || n > IR_MAX_FRAMES)
		return 0;
	for (int i = 0; i < n; i++)
		values[i] = receive_frame();
	return n;
}

void receiveNEC_Multi(int n)
{
	uint32_t values[IR_MAX_FRAMES] = {};
	if (infrared_receive(n, values) == 0) {
		my_zlog_warn("红外接收帧数无效: %d (1 到 4)", n);
		return;
	}
	std::printf("Received HEX: ");
	for (int i = 0; i < n; i++)
		std::printf("%08X", values[i]);
	std::printf("\n");
	std::fflush(stdout);
}
