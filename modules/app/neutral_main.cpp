// vehicled-neutral: puts the vehicle into neutral once the controller has ended, however it
// ended. The board's hardware PWM keeps its last duty cycle when the process that set it is
// gone, so a car that was driving when the controller stopped, crashed or was killed by the
// watchdog would keep driving until the restart; the service runs this program after every
// end of the controller (ExecStopPost=). It reads the model as start-up does, makes the stop's
// writes and exits: no broker, no log, no Wi-Fi, no other program, at most one line on
// standard error. It takes no arguments. It takes the controller's single-instance lock
// without waiting: while a controller holds it (one started by hand while the service
// restarts, say), that controller drives the vehicle, and this program sets nothing.
#include "app/instance_lock.h"
#include "core/gpio.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "motion/device_control.h"

#include <cstdio>
#include <string>

int main()
{
	std::string holder;
	if (instance_lock_try(&holder) == INSTANCE_LOCK_HELD) {
		std::fprintf(stderr, "vehicled-neutral: a controller is running on %s (pid %s); nothing set\n",
			     settings().home.c_str(), holder.c_str());
		return 0;
	}
	const char* id = device_id_read_once();
	if (!id) {
		std::fprintf(stderr, "vehicled-neutral: no device identifier in %s or its backups; nothing set\n",
			     home_path("Deviceld.txt").c_str());
		return 1;
	}
	int32_t model = device_model_of(id);
	if (model == 0) {
		// The controller drives nothing under such an identifier either.
		std::fprintf(stderr, "vehicled-neutral: the device identifier names no model; nothing set\n");
		return 0;
	}
	if (wiringPiSetup() == -1) {
		if (const char* why = gpio_backend_error())
			std::fprintf(stderr, "vehicled-neutral: GPIO library setup failed: %s; nothing set\n", why);
		else
			std::fprintf(stderr, "vehicled-neutral: GPIO library setup failed; nothing set\n");
		return 1;
	}
	device_neutral(model);
	return 0;
}
