// vehicled: start-up in its fixed order, the six workers, and the orderly end.
#include "app/instance_lock.h"
#include "app/service_notify.h"
#include "app/threads.h"
#include "core/gpio.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "media/audio.h"
#include "messaging/mqtt_client.h"
#include "messaging/request_worker.h"
#include "motion/device_control.h"
#include "network/remote_config.h"
#include "peripherals/softiic.h"

int main()
{
	// One controller per home: a second one stops before it touches the log, a pin or the
	// broker session.
	if (instance_lock_take() != 0)
		return -8;
	mqtt_report_port_install(); // handlers report through the one MQTT client
	int rc = mylog_init();
	if (rc != 0) {
		my_zlog_error("日志初始化失败，错误代码：%d", rc);
		return -1;
	}
#ifdef VEHICLED_SIM_BOARD
	my_zlog_warn("simulated board: this build drives no real pins; it is not for a vehicle");
#endif
	if (wiringPiSetup() == -1) {
		my_zlog_fatal("WiringPi setup failed!");
		return -2;
	}
	if (device_id_file_init() != 0) {
		my_zlog_error("设备id读取失败");
		return -3;
	}
	if (device_mqtt_topic_init() != 0) {
		my_zlog_error("设备id判断失败");
		return -4;
	}
	if (request_date() != 0) {
		my_zlog_error("请求数据失败");
		return -5;
	}
	if (softiic_init() != 0) {
		my_zlog_error("软件iic初始化失败");
		return -6;
	}
	if (ina225_init() != 0)
		my_zlog_warn("此版本电压没有使用INA226");
	if (audio_init() != 0)
		my_zlog_warn("audio初始化有问题");
	// Before the MQTT thread exists, so that no request it hands over waits for a worker.
	if (request_worker_start() != 0) {
		my_zlog_warn("多线程初始化失败");
		return -7;
	}
	if (thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser,
			      thread_mqtt_reconnect, thread_time_calculation, thread_play_mp3) != 0) {
		my_zlog_warn("多线程初始化失败");
		return -7;
	}
	service_notify_ready(); // systemd: the controller is up once its workers run
	thread_end_close();
	device_end_close(g_device_type.load(std::memory_order_relaxed));
	my_zlog_info("程序关闭成功");
	my_log_close();
	return 0;
}
