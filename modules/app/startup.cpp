// Start-up stages of main, in order, with their exit codes and failure lines.
#include "app/startup.h"

#include "app/threads.h"
#include "core/gpio.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "media/audio.h"
#include "messaging/mqtt_client.h"
#include "messaging/request_worker.h"
#include "network/remote_config.h"
#include "peripherals/softiic.h"

namespace {

int gpio_stage()
{
	return wiringPiSetup() == -1 ? -1 : 0;
}

int threads_stage()
{
	return thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser,
				 thread_mqtt_reconnect, thread_time_calculation, thread_play_mp3);
}

const startup_stage_fn s_real[STARTUP_STAGE_COUNT] = {
	mylog_init,     gpio_stage,  device_id_file_init, device_mqtt_topic_init, request_date,
	softiic_init,   ina225_init, audio_init,          request_worker_start,   threads_stage,
};
startup_stage_fn s_stage[STARTUP_STAGE_COUNT] = {};

int run(startup_stage stage)
{
	startup_stage_fn fn = s_stage[stage] ? s_stage[stage] : s_real[stage];
	return fn();
}

} // namespace

void startup_set_stage(startup_stage stage, startup_stage_fn fn)
{
	if (stage >= 0 && stage < STARTUP_STAGE_COUNT)
		s_stage[stage] = fn;
}

int startup_run()
{
	int rc = run(STARTUP_LOG);
	if (rc != 0) {
		my_zlog_error("日志初始化失败，错误代码：%d", rc);
		return -1;
	}
#ifdef VEHICLED_SIM_BOARD
	my_zlog_warn("simulated board: this build drives no real pins; it is not for a vehicle");
#endif
	if (run(STARTUP_GPIO) != 0) {
		my_zlog_fatal("WiringPi setup failed!");
		return -2;
	}
	if (run(STARTUP_ID) != 0) {
		my_zlog_error("设备id读取失败");
		return -3;
	}
	if (run(STARTUP_TOPICS) != 0) {
		my_zlog_error("设备id判断失败");
		return -4;
	}
	if (run(STARTUP_CONFIG) != 0) {
		my_zlog_error("请求数据失败");
		return -5;
	}
	if (run(STARTUP_I2C) != 0) {
		my_zlog_error("软件iic初始化失败");
		return -6;
	}
	if (run(STARTUP_MONITOR) != 0)
		my_zlog_warn("此版本电压没有使用INA226");
	if (run(STARTUP_AUDIO) != 0)
		my_zlog_warn("audio初始化有问题");
	// Before the MQTT thread exists, so that no request it hands over waits for a worker.
	if (run(STARTUP_REQUEST_WORKER) != 0) {
		my_zlog_warn("多线程初始化失败");
		return -7;
	}
	if (run(STARTUP_THREADS) != 0) {
		my_zlog_warn("多线程初始化失败");
		// The request worker runs already; main's return must not meet it (request_worker.h).
		request_worker_abandon();
		return -7;
	}
	return 0;
}
