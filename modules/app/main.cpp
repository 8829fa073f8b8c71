// vehicled: start-up in its fixed order, the six workers, and the orderly end.
#include "app/instance_lock.h"
#include "app/service_notify.h"
#include "app/startup.h"
#include "app/threads.h"
#include "core/json_arena.h"
#include "logger/mylog.h"
#include "messaging/mqtt_client.h"
#include "motion/device_control.h"

int main()
{
	// One controller per home: a second one stops before it touches the log, a pin or the
	// broker session.
	if (instance_lock_take() != 0)
		return -8;
	mqtt_report_port_install(); // handlers report through the one MQTT client
	json_arena_install();       // received messages parse into one block, before any thread
	int rc = startup_run();
	if (rc != 0)
		return rc;
	service_notify_ready(); // systemd: the controller is up once its workers run
	thread_end_close();
	device_end_close(g_device_type.load(std::memory_order_relaxed));
	my_zlog_info("程序关闭成功");
	my_log_close();
	return 0;
}
