// Worker threads: watchdog, status reports, camera page, time base, audio player.
// Like main.cpp this file is the top of the house: it calls into the subsystems, never the
// other way round.
#include "app/threads.h"

#include "app/service_notify.h"
#include "core/command.h"
#include "core/delay.h"
#include "core/monotonic_clock.h"
#include "core/progress.h"
#include "core/settings.h"
#include "identity/device_id.h"
#include "logger/mylog.h"
#include "media/audio.h"
#include "media/camera.h"
#include "messaging/heartbeat.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"
#include "network/wifi_change.h"

#include <cstring>
#include <ctime>

pthread_t g_thread[WORKER_THREADS];
void* g_args[WORKER_THREADS];
namespace {

constexpr int32_t WATCHDOG_TRIP = 4;      // fifth 100 ms cycle without a command
constexpr int32_t WATCHDOG_IDLE = 6;      // counter value while the vehicle stands
constexpr int32_t TANK_MODEL = 202;

constexpr int32_t WATCHDOG_CYCLE_MS = 100;

std::atomic<thread_create_fn> s_creator{pthread_create};

// What the drive watchdog thread saw of the commands, for its log line and systemd's status.
int32_t s_count_left = 0;                 // the count as this thread last left it
bool s_commanded = false;                 // a drive or pin command has come since start
int64_t s_last_command_us = 0;            // monotonic time the watchdog first saw it

// The running model's name; the table's field is padded, not always terminated.
const char* model_name()
{
	static char name[MODEL_NAME_SIZE + 1];
	int32_t type = g_device_type.load(std::memory_order_relaxed);
	for (const device_config* row = device_configs; row->id != -1; row++) {
		if (row->id == type) {
			std::memcpy(name, row->name, MODEL_NAME_SIZE);
			return name;
		}
	}
	return nullptr;
}

} // namespace

int thread_start_init(thread_entry_fn f0, thread_entry_fn f1, thread_entry_fn f2,
		      thread_entry_fn f3, thread_entry_fn f4, thread_entry_fn f5)
{
	thread_entry_fn entries[WORKER_THREADS] = {f0, f1, f2, f3, f4, f5};
	// Named for top -H, perf and the benchmarks, which tell the watchdog's cycle apart by it.
	static const char* const names[WORKER_THREADS] = {"exit_time",	  "mqtt_beat", "open_browser",
							   "mqtt_reconnect", "time_calc", "play_mp3"};
	thread_create_fn create = s_creator.load(std::memory_order_relaxed);
	for (int i = 0; i < WORKER_THREADS; i++) {
		if (create(&g_thread[i], nullptr, entries[i], g_args[i]) != 0) {
			g_thread[i] = pthread_t{};
			my_zlog_error("创建线程 %d 失败", i);
			return i + 1;
		}
		if (create == pthread_create)
			pthread_setname_np(g_thread[i], names[i]);
	}
	return 0;
}

void thread_end_close()
{
	for (int i = 0; i < WORKER_THREADS; i++) {
		if (g_thread[i] != pthread_t{})
			pthread_join(g_thread[i], nullptr);
	}
}

void thread_set_creator(thread_create_fn creator)
{
	s_creator.store(creator ? creator : pthread_create, std::memory_order_relaxed);
}

void exit_time_cycle()
{
	delay_ms(100);
	int32_t seen = g_devcontrol_exit_count.fetch_add(1, std::memory_order_relaxed);
	int64_t now_us = monotonic_us();
	// A count below what this thread left means a drive or pin command came in between.
	if (seen < s_count_left) {
		s_last_command_us = now_us;
		s_commanded = true;
	}
	s_count_left = seen + 1;
	if (seen + 1 > WATCHDOG_TRIP) {
		device_stop(g_device_type.load(std::memory_order_relaxed));
		// Parked at WATCHDOG_IDLE only if no command reset the count while device_stop ran: a
		// plain store would overwrite that reset, and the command given in the middle of a
		// stop would be undone by the very next cycle instead of 400 to 500 ms later.
		int32_t left = seen + 1;
		g_devcontrol_exit_count.compare_exchange_strong(left, WATCHDOG_IDLE, std::memory_order_relaxed);
		// Once per stop: the count stays at WATCHDOG_IDLE and above while the vehicle stands.
		if (seen < WATCHDOG_IDLE && s_commanded)
			my_zlog_info("Watchdog: no command for %d ms, vehicle set to neutral",
				     static_cast<int>((seen + 1) * WATCHDOG_CYCLE_MS));
		s_count_left = WATCHDOG_IDLE;
	}
	// This loop turning, with the MQTT and status threads making progress, is the health
	// systemd's watchdog watches; the ping is rate-limited inside, and a no-op when not run by
	// systemd.
	service_notify_watchdog(now_us);
	char status[160];
	service_status_text(status, sizeof status, mqtt_link_up(), model_name(),
			    s_commanded ? (now_us - s_last_command_us) / 1000000 : -1, mqtt_subscriptions_refused());
	service_notify_status(status, now_us);
}

void* thread_exit_time(void*)
{
	// Its records go out with one write before each sleep (mylog.h).
	my_log_gather_begin();
	for (;;)
		exit_time_cycle();
	return nullptr;
}

void mqtt_beat_start()
{
	// The Wi-Fi check below runs nmcli, ping and iwgetid on this thread: one that never ended
	// would stop the heartbeats, the battery alarm and the turret angle for good. Each of its
	// steps (and a wait for the Wi-Fi lock behind the MQTT thread's tool) is allowed the bound
	// and a margin before systemd's watchdog goes hungry.
	const int bound_s = settings().tool_timeout_s;
	command_bound_thread(bound_s, my_log_tool_overrun);
	progress_watch(PROGRESS_STATUS, "thread_mqtt_beat", command_bound_us(bound_s) + PROGRESS_MARGIN_US, true);
	my_zlog_info("thread_mqtt_beat start");
	delay_s(5);
	g_webrtc_index.store(1, std::memory_order_relaxed);
	if (wifi_change_sendmqtt_init() != 0)
		my_zlog_error("WIFI是否更改检查相关，不会到这一步，有问题会直接重启，可能会导致重启，不会因此造成程序停止");
}

void mqtt_beat_cycle()
{
	// The tank's turret angle is converted and read inside mqtt_wirte, in the cycle that
	// publishes it.
	if (g_device_type.load(std::memory_order_relaxed) == TANK_MODEL)
		delay_ms(45);
	else
		delay_ms(100);
	g_heartbeat_count.fetch_add(1, std::memory_order_relaxed);
	if (g_mqtt_grc.load(std::memory_order_relaxed) == 0)
		mqtt_wirte();
}

void* thread_mqtt_beat(void*)
{
	// Its records go out with one write before each sleep, once per cycle (mylog.h).
	my_log_gather_begin();
	mqtt_beat_start();
	// From now on a cycle (its sleep, then the reports) must end within the margin.
	progress_watch(PROGRESS_STATUS, "thread_mqtt_beat", PROGRESS_MARGIN_US, true);
	for (;;)
		mqtt_beat_cycle();
	return nullptr;
}

void open_browser_cycle()
{
	if (g_webrtc_index.load(std::memory_order_relaxed) == 1) {
		my_zlog_info("open cam");
		opencamsh();
	}
	delay_ms(200);
}

void* thread_open_browser(void*)
{
	for (;;)
		open_browser_cycle();
	return nullptr;
}

void time_calculation_cycle()
{
	delay_ms(5);
	if (g_device_delay_count.fetch_add(1, std::memory_order_relaxed) + 1 > DELAY_COUNT_CAP - 1)
		g_device_delay_count.store(DELAY_COUNT_CAP, std::memory_order_relaxed);
	if (g_verify_count.fetch_add(1, std::memory_order_relaxed) + 1 > VERIFY_COUNT_CAP - 1)
		g_verify_count.store(VERIFY_COUNT_CAP, std::memory_order_relaxed);
}

// The 5 ms time base. Stepping the counters 200 times a second costs a wake-up each (about
// 30 us of processor time on a virtual machine, several times the rest of the idle spine), so
// once this worker runs the counters follow the monotonic clock instead (tick_counter.h): the
// same values, without the wake-ups. The worker itself then has nothing left to do.
void* thread_time_calculation(void*)
{
	start_tick_clock();
	for (;;)
		delay_s(3600);
	return nullptr;
}

void* thread_play_mp3(void*)
{
	audioplay_cycle();
	return nullptr;
}
