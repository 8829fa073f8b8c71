// The start-up of the controller: main's stages in their fixed order (log, GPIO library,
// identifier, model and topics, remote configuration, I2C bus, power monitor, sound server,
// the six workers), each with the exit code and the log line of its failure.
// Run once by main() on the main thread before any worker exists. Tests replace single stages
// through startup_set_stage, as thread_set_creator replaces the thread start, to reach the
// failures that cannot happen for real.
#pragma once

enum startup_stage {
	STARTUP_LOG,            // mylog_init: -1
	STARTUP_GPIO,           // wiringPiSetup: -2
	STARTUP_ID,             // device_id_file_init: -3
	STARTUP_TOPICS,         // device_mqtt_topic_init: -4
	STARTUP_CONFIG,         // request_date: -5
	STARTUP_I2C,            // softiic_init: -6
	STARTUP_MONITOR,        // ina225_init: warns only
	STARTUP_AUDIO,          // audio_init: warns only
	STARTUP_THREADS,        // thread_start_init of the six workers: -7
	STARTUP_STAGE_COUNT
};

// Runs the stages in order up to the first one that must not fail. 0 once the workers run;
// otherwise main's exit code, -1 to -7, after that stage's log line.
int startup_run();

// A stage's call: 0 on success, anything else is its failure (the value mylog_init returned
// is part of the log stage's line).
using startup_stage_fn = int (*)();
// Test seam: replaces the call of one stage (nullptr restores it).
void startup_set_stage(startup_stage stage, startup_stage_fn fn);
