// Infrared NEC transceiver on two GPIO pins: the emitter on wiringPi 25 (output, high = mark;
// the emitter stage makes the carrier) and the receiver's output on wiringPi 6 (input, reads
// 1 during a mark). A hexadecimal text of up to 16 digits goes out as two 32-bit NEC frames;
// the receiver decodes one to four frames and prints them on standard output. A
// self-contained component: nothing in the controller calls it. Pins 6 and 25 are also
// outputs of the vehicle models, so using it beside a running model changes those pins. It
// times itself by sleeping (delay_us) on the calling thread, which should be a thread of its
// own; not for two threads at once.
#pragma once

#include <cstdint>

constexpr int IR_TX_PIN = 25;
constexpr int IR_RX_PIN = 6;
constexpr int IR_HEX_DIGITS = 16;   // two frames of eight digits
constexpr int IR_MAX_FRAMES = 4;

// Pin 25 output, pin 6 input. Always 0.
int infrared_Init();

// Left-pads text with "0" to 16 digits and reads each half with "%x" into values[0] (the
// upper half) and values[1]; count becomes 2. A half that does not start with a hexadecimal
// digit reads 0. A text longer than 16 characters (or none) is refused: count becomes 0 and
// values are left alone, since cutting it would send a code nobody asked for.
void pad_and_convert(const char* text, uint32_t* values, int* count);

// One frame: 9 ms mark, 4.5 ms space, bits 31 to 0 (560 us mark, then 560 us space for 0 or
// 1690 us for 1), the closing 560 us mark; then pin 6 low and a 0.5 s pause.
void sendNEC(uint32_t value);
// Both values of pad_and_convert in order; nothing for a refused text.
void sendHexString(const char* text);

// Decodes n frames into values; n frames, or 0 without waiting when n is not 1 to 4.
// Blocks until all n frames have been seen.
int infrared_receive(int n, uint32_t* values);
// Decodes n frames (1 to 4) and prints "Received HEX: " with each as "%08X" and a newline.
// Any other n is refused with a log line and prints nothing.
void receiveNEC_Multi(int n);
