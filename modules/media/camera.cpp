// Placeholder of the camera page until the media subsystem lands.
#include "media/camera.h"

#include "core/delay.h"

void opencamsh()
{
	delay_s(1);
}

void refresh_cam() {}
