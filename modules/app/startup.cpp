// Start-up stages of main, in order, with their exit codes and failure lines.
#include "app/startup.h"

#include "app/service_notify.h"
#include "app/threads.h"
#include "core/atomic_file.h"
#include "core/command.h"
#include "core/gpio.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "media/audio.h"
#include "messaging/mqtt_client.h"
#include "network/remote_config.h"
#include "peripherals/softiic.h"

#include <cstdio>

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
	softiic_init,   ina225_init, audio_init,          threads_stage,
};
startup_stage_fn s_stage[STARTUP_STAGE_COUNT] = {};

// What a kill left half done: the temporary files of our whole-file writes (the logging
// configuration, the identity file and its backups' copies, the Wi-Fi memory file). Removed
// before any stage reads these files, so that none is ever taken for the file itself and no
// pass phrase stays on the card in one. Returns how many were removed.
int clear_orphans()
{
	int removed = atomic_file_remove_orphans(home_path("zlog.conf"));
	removed += atomic_file_remove_orphans(home_path("Deviceld.txt"));
	removed += atomic_file_remove_orphans(home_path("deviceback/Deviceld.txt"), true);
	removed += atomic_file_remove_orphans(home_path("device_wifi.conf"));
	return removed;
}

// The sound server's stage runs pactl twice with 3 s between, each run allowed the tools' bound
// and the kill's grace: with the default bound, more than the whole start that the unit gives
// systemd's start timeout (TimeoutStartSec), so systemd would end the start before the bound
// ends a pactl that never answers, and again at every restart. The stage asks systemd for that
// time, and a margin, on top (nothing without systemd).
void extend_start_for_audio()
{
	constexpr int64_t PAUSE_AND_MARGIN_US = (3 + 10) * 1000000LL;
	long long usec = 2 * command_bound_us(settings().tool_timeout_s) + PAUSE_AND_MARGIN_US;
	char state[64];
	std::snprintf(state, sizeof state, "EXTEND_TIMEOUT_USEC=%lld", usec);
	service_notify(state);
}

int run(startup_stage stage)
{
	startup_stage_fn fn = s_stage[stage] ? s_stage[stage] : s_real[stage];
	return fn();
}

// The stages in their order, up to the first one that must not fail.
int run_stages()
{
	int orphans = clear_orphans();
	int rc = run(STARTUP_LOG);
	if (rc != 0) {
		my_zlog_error("日志初始化失败，错误代码：%d", rc);
		return -1;
	}
	if (orphans > 0)
		my_zlog_warn("removed %d temporary files that an interrupted write left behind", orphans);
	for (const std::string& bad : settings().bad_values)
		my_zlog_warn("%s", bad.c_str());
	if (gpio_backend_simulated())
		my_zlog_warn("simulated board: this build drives no real pins; it is not for a vehicle");
	if (run(STARTUP_GPIO) != 0) {
		// The board loader's reason: the files it tried, or the call the library lacks.
		if (const char* why = gpio_backend_error())
			my_zlog_error("%s", why);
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
	extend_start_for_audio();
	if (run(STARTUP_AUDIO) != 0)
		my_zlog_warn("audio初始化有问题");
	if (run(STARTUP_THREADS) != 0) {
		my_zlog_warn("多线程初始化失败");
		return -7;
	}
	return 0;
}

} // namespace

void startup_set_stage(startup_stage stage, startup_stage_fn fn)
{
	if (stage >= 0 && stage < STARTUP_STAGE_COUNT)
		s_stage[stage] = fn;
}

int startup_run()
{
	// The stages' tools (pactl) get the bound of the worker threads: one that never answered
	// would hold the start before any worker runs, and systemd would restart it in a loop.
	// Lifted again when the stages end; main only joins the workers then.
	command_bound_thread(settings().tool_timeout_s, my_log_tool_overrun);
	int rc = run_stages();
	command_bound_thread(0, nullptr);
	return rc;
}
