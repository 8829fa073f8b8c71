// The battery alarm: three levels from two thresholds onto three pins.
#include "peripherals/battery_alarm.h"

#include "logger/mylog.h"
#include "motion/pin_driver.h"

double g_warn_voltage_value = 10.7;
double g_err_voltage_value = 9.7;
uint8_t g_enable_buzzer_value = 0;

int alarm_control(float voltage)
{
	my_zlog_info("Mode 1: 执行代码A");
	alarm_control_open(voltage);
	return 0;
}

int alarm_control_open(float voltage)
{
	// Widened before the comparison: a single-precision 10.7 lies just below the double 10.7
	// and counts as the warning level. A voltage that is not a number matches no row.
	double v = voltage;
	if (v >= g_warn_voltage_value) {
		alarm_highest(0);
		alarm_low(0);
	} else if (v >= g_err_voltage_value && v <= g_warn_voltage_value) {
		alarm_low(1);
		alarm_highest(0);
		my_zlog_warn("电压警告");
	} else if (v < g_err_voltage_value) {
		alarm_highest(1);
		alarm_low(1);
		my_zlog_warn("换电警告");
	}
	return 0;
}

int alarm_control_close(float voltage)
{
	my_zlog_debug("未开启警报，读取电压：%.2f", voltage);
	return 0;
}

int alarm_highest(int state)
{
	if (state == 1) {
		pin_value(ALARM_CRITICAL_PIN, 1);
		if (g_enable_buzzer_value)
			pin_value(ALARM_BUZZER_PIN, 1);
	} else if (state == 0) {
		pin_value(ALARM_CRITICAL_PIN, 0);
		pin_value(ALARM_BUZZER_PIN, 0);
	}
	return state;
}

int alarm_low(int state)
{
	if (state == 1)
		pin_value(ALARM_WARN_PIN, 1);
	else if (state == 0)
		pin_value(ALARM_WARN_PIN, 0);
	return state;
}
