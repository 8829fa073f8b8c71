// Placeholder of audio playback until the media subsystem lands.
#include "media/audio.h"

#include "core/delay.h"

int audio_init()
{
	return 0;
}

void audioplay_mqtt_receive(const cJSON*) {}

void audioplay_cycle()
{
	for (;;)
		delay_s(3600);
}
