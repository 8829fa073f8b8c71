// The envelope of received messages and the dispatch of every message type
// (device_message_receive), with the handlers of the drive command (3), the pin command (4)
// and the identifier change (2002), the token gate in front of types 2, 3 and 4, and the
// reboot of type 2011 ("sudo reboot"), and the drop of drive and pin commands that waited behind
// a slow request. Owns g_message_type; writes g_valt and
// g_devcontrol_exit_count of motion. Called by on_message on the MQTT thread (worker 3), one
// message at a time, each handler before its debug line: a slow request (a scan, a Wi-Fi
// change, a rename, the reboot) holds the messages behind it, drive commands included, and the
// drive watchdog keeps the vehicle in neutral meanwhile; the drive and pin commands that waited
// are then dropped, the other messages handled in their order.
//
// Missing and wrong-typed fields: the envelope and the presence of "pwm_ctrl" and
// "pin_setctrl" follow the return codes and silent drops of the protocol. A present field is
// read by the integer rule of json_util (a string, null or object reads 0, true reads 1).
// A field that is absent altogether ("pwm_ctrl" without "mode", "pin_setctrl" without "pin")
// drops the whole command with a warn line: inventing a default step could move the vehicle,
// while a dropped command leaves it to the watchdog. A 2002 body whose "id" or "date" is not
// a string is dropped with a warn line.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

extern int32_t g_message_type;   // type code of the message being dispatched

// 3: head not an object or its "message_type" not a number; 1: body not an object;
// 0: dispatched or ignored. The document stays owned by the caller. topic is the topic the
// message came on (nullptr: not from the broker). Every type is handled whatever the topic,
// except an acceptance 2006, taken only from "ser2dev/" + identifier: the app, which may
// publish on "app2dev/" and reads the bare topic where the request and its only_id go out,
// could otherwise approve a token that the back-end refused. A verdict that is not an
// acceptance closes the gate from either topic. waited: the message was already waiting when the
// last slow request ended (stale_drive.h); a drive command that waited is dropped before the
// gate, every other message is handled as ever.
int device_message_receive(const cJSON* document, const char* topic = nullptr, bool waited = false);

// The slow requests, which hold the messages behind them: camera reload (2, 2012), rename
// (2002), scan (2003), Wi-Fi change (2004) and reboot (2011).
bool message_type_is_slow(int32_t type);

// The token gate: receive_jwt, then the handler only while g_verify_index is 0.
void message_2_judyverify(const cJSON* body);
void message_3_judyverify(const cJSON* body);
void message_4_judyverify(const cJSON* body);

void message_3(const cJSON* body);   // drive command: g_valt, watchdog reset, device_walk_control
void message_4(const cJSON* body);   // pin command: pin_value, pwm_value, the tank's firing hook
int device_mqttchange_name(const cJSON* body);   // 2002: device_changename_back; always 0
