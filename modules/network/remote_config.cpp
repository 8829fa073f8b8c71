// Placeholder of the remote configuration until the messaging issue lands it.
#include "network/remote_config.h"

double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
int g_enable_buzzer_value = 0;
double g_shot_speed_value = 0.5;

int request_date()
{
	return 0;
}
