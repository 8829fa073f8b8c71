#!/bin/sh
# scripts/sim as an operator meets it, against the programs of this build tree (SIM_BUILD_DIR)
# and homes in a temporary directory (SIM_HOME): it refuses to run when its broker's or its
# viewer's port is taken or the viewer cannot start (exit 1 with one line saying which); a
# start that works prints the line that puts vehiclectl on PATH (and vehiclectl is there), the
# controller keeps its retained presence, a second scripts/sim of the same home is refused
# without touching the first's files, the fake sudo signals no stale pid, a simulated reboot runs
# vehicled-neutral (built, not "not found") and starts the controller again, a rename to another
# model starts that model's board, and TERM ends it all with status 0.
# Usage: sim_script_test.sh <source dir> <build dir>
set -u
src=$1
build=$2
work=$(mktemp -d /tmp/vehicled-sim-script.XXXXXX)
chmod 755 "$work"
failed=0
pids=""
finish() {
	for pid in $pids; do kill "$pid" 2>/dev/null; done
	for pid in $pids; do wait "$pid" 2>/dev/null; done
	rm -rf "$work"
}
trap finish EXIT
check() {
	if [ "$2" = 0 ]; then echo "ok - $1"; else echo "not ok - $1"; failed=1; fi
}
# A port no one uses now, from the kernel.
free_port() {
	python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Something else listening on 127.0.0.1:$1 (a mosquitto of the test's own).
occupy() {
	printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$1" > "$work/occupy-$1.conf"
	chmod 644 "$work/occupy-$1.conf"
	/usr/sbin/mosquitto -c "$work/occupy-$1.conf" 2>/dev/null &
	pids="$pids $!"
	i=0
	while [ -z "$(ss -Hltn "sport = :$1")" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
}
# The controllers' log buffers go with the test's files, not into /dev/shm.
sim() {
	SIM_BUILD_DIR="$build" SIM_HOME="$work/home" VEHICLED_LOG_BUFFER_DIR="$work" "$@"
}

# The three refusals, each with its status and line.
bport=$(free_port); vport=$(free_port)
occupy "$bport"
SIM_BROKER_PORT=$bport SIM_VIEW_PORT=$vport sim "$src/scripts/sim" > "$work/taken-broker.out" 2>&1
status=$?
check "a taken broker port: exit 1 (got $status)" "$([ $status = 1 ] && echo 0 || echo 1)"
grep -q "port $bport is taken" "$work/taken-broker.out"
check "a taken broker port is named" $?

bport=$(free_port); vport=$(free_port)
occupy "$vport"
SIM_BROKER_PORT=$bport SIM_VIEW_PORT=$vport sim "$src/scripts/sim" > "$work/taken-viewer.out" 2>&1
status=$?
check "a taken viewer port: exit 1 (got $status)" "$([ $status = 1 ] && echo 0 || echo 1)"
grep -q "port $vport is taken already: the viewer cannot start" "$work/taken-viewer.out"
check "a taken viewer port is named" $?

bport=$(free_port); vport=$(free_port)
SIM_BROKER_PORT=$bport SIM_VIEW_PORT=$vport SIM_VIEW_WWW=/nonexistent sim "$src/scripts/sim" > "$work/no-viewer.out" 2>&1
status=$?
check "a viewer that ends at once: exit 1 (got $status)" "$([ $status = 1 ] && echo 0 || echo 1)"
grep -q "the viewer did not start on 127.0.0.1:$vport" "$work/no-viewer.out"
check "a viewer that ends at once is named" $?
[ -z "$(ss -Hltn "sport = :$bport")" ]
check "its broker is stopped again" $?

# A start that works, with the simulation kit's configuration service as README shows it.
bport=$(free_port); vport=$(free_port); cport=$(free_port)
"$src/sim/config-server" "$cport" --warn 11.2 --err 10.1 --buzzer 1 > "$work/config.out" 2>&1 &
pids="$pids $!"
i=0
while ! grep -q "api/v1/device/config" "$work/config.out" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
# Started straight, not through sim(), so that $! is the script's own pid.
SIM_BUILD_DIR="$build" SIM_HOME="$work/home" SIM_BROKER_PORT=$bport SIM_VIEW_PORT=$vport \
	SIM_CONFIG_HOST=127.0.0.1:$cport VEHICLED_LOG_BUFFER_DIR="$work" "$src/scripts/sim" > "$work/run.out" 2>&1 &
sim_pid=$!
pids="$pids $sim_pid"
i=0
while ! grep -q "vehiclectl, in another shell" "$work/run.out" && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
line=$(grep "vehiclectl, in another shell" "$work/run.out" | sed 's/.*in another shell: //')
check "the vehiclectl line is printed" "$([ -n "$line" ] && echo 0 || echo 1)"
path_dir=$(printf '%s\n' "$line" | sed -n 's/^export PATH="\([^:]*\):.*/\1/p')
[ -x "$path_dir/vehiclectl" ] && PATH="$path_dir:$PATH" vehiclectl --version > /dev/null 2>&1
check "vehiclectl runs from the folder the line puts on PATH ($path_dir)" $?
# The README shows that line as the default build and port give it.
shown=$(printf '%s\n' "$line" | sed "s|^export PATH=\"$path_dir:|export PATH=\"\$PWD/build/bin:|; s|VEHICLED_BROKER_PORT=$bport |VEHICLED_BROKER_PORT=18830 |")
grep -qxF "$shown" "$src/README.md"
check "the README shows the export line as scripts/sim prints it" $?
b="-h 127.0.0.1 -p $bport -u vehicled -P qorvu"
# shellcheck disable=SC2086
state=$(mosquitto_sub $b -t dev2app/SM010100000001/state -C 1 -W 60 2>/dev/null)
check "presence is on: the retained state says online (got '$state')" "$([ "$state" = online ] && echo 0 || echo 1)"
# The README's mosquitto_pub examples, run as written (the subscriber that waits for ever left
# out) with the port the simulation's export line sets: the drive and the pin reach the board.
sed -n '/^\*\*With mosquitto_pub\*\*/,/^```$/p' "$src/README.md" | sed '1,/^```sh$/d; /^```$/d; /^mosquitto_sub/d' > "$work/readme-pub.sh"
# The presence comes as the controller connects, its subscriptions a moment later: the lines run
# again until the board shows them.
trace="$work/home/0101/trace.log"
tries=0
while :; do
	VEHICLED_BROKER_PORT=$bport sh -eu "$work/readme-pub.sh" > "$work/readme-pub.out" 2>&1
	ran=$?
	i=0
	while ! grep -q "digitalWrite 23 1" "$trace" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
	tries=$((tries + 1))
	{ grep -q "digitalWrite 23 1" "$trace" 2>/dev/null || [ $ran != 0 ] || [ $tries -ge 5 ]; } && break
done
check "the README's mosquitto_pub lines run as written ($(grep -c . "$work/readme-pub.sh") lines)" $ran
grep -q "digitalWrite 23 1" "$trace" && grep -Eq "pwmWrite 21 55( |$)" "$trace"
check "the README's drive and pin commands reach the board" $?

grep -q "configuration sent to 'SM010100000001'" "$work/config.out" &&
	grep -q "g_warn_voltage_value: 11.20" "$work/home/0101/master/log/log.log"
check "SIM_CONFIG_HOST with sim/config-server: the controller takes its thresholds" $?

st="$work/home/0101/state"
# The fake su starts the browser as this user: no line says the desktop user is missing.
i=0
while [ ! -s "$st/browser.pid" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
browser=$(cat "$st/browser.pid" 2>/dev/null)
check "the simulated browser runs (pid '$browser')" "$([ -n "$browser" ] && kill -0 "$browser" 2>/dev/null && echo 0 || echo 1)"
! grep -q "does not exist, so su cannot start the browser" "$work/run.out"
check "no line says that su cannot start the browser" $?

# A second scripts/sim of the same home, on ports of its own: refused before it touches the
# home, so the first's viewer socket, pid files and browser stay as they were.
pids_before=$(cat "$st/vehicled.pid")
SIM_BROKER_PORT=$(free_port) SIM_VIEW_PORT=$(free_port) sim "$src/scripts/sim" > "$work/second.out" 2>&1
status=$?
check "a second scripts/sim of the same home: exit 1 (got $status)" "$([ $status = 1 ] && echo 0 || echo 1)"
grep -q "another scripts/sim runs the home $work/home/0101 (pid $sim_pid)" "$work/second.out"
check "it names the one that runs" $?
[ -S "$work/home/0101/view.sock" ] && [ "$(cat "$st/vehicled.pid")" = "$pids_before" ] && kill -0 "$browser" 2>/dev/null
check "the first's viewer socket, controller pid file and browser are untouched" $?

# The fake sudo signals no process it cannot verify as the simulation's: a stale pid file
# naming someone else's process (here a sleep of this test) leaves that process alone.
mkdir -p "$work/stale"
sleep 60 &
stranger=$!
pids="$pids $stranger"
printf '%s\n' "$stranger" > "$work/stale/vehicled.pid"
printf '%s\n' "$stranger" > "$work/stale/browser.pid"
VEHICLED_SIM_DIR="$work/stale" "$src/sim/bin/sudo" reboot 2> "$work/stale.out"
sleep 0.2
kill -0 "$stranger" 2>/dev/null && grep -q "nothing signalled" "$work/stale.out"
check "a stale pid in the pid files is not signalled" $?

# A simulated reboot: the script runs vehicled-neutral, then the controller again, which comes
# back on the broker.
# shellcheck disable=SC2086
mosquitto_pub $b -t app2dev/SM010100000001 -m '{"head":{"message_type":2011},"body":{}}'
i=0
while ! grep -q "simulated reboot, starting vehicled again" "$work/run.out" && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
grep -q "simulated reboot, starting vehicled again" "$work/run.out"
check "a simulated reboot starts the controller again" $?
! grep -q "vehicled-neutral: not found" "$work/run.out"
check "vehicled-neutral is there after the controller's end" $?
i=0
state=""
while [ "$state" != online ] && [ $i -lt 60 ]; do
	# shellcheck disable=SC2086
	state=$(mosquitto_sub $b -t dev2app/SM010100000001/state -C 1 -W 2 2>/dev/null)
	[ "$state" = online ] || sleep 1
	i=$((i + 1))
done
check "the controller is back on the broker after the reboot (got '$state')" "$([ "$state" = online ] && echo 0 || echo 1)"

# A rename to another model: the next start's board is that model's, as the identity file says.
# The presence comes as the controller connects, its subscriptions a moment later: the request
# is repeated until it is taken.
i=0
while ! grep -q "starting vehicled again: device SM040100000001, model 0401" "$work/run.out" && [ $i -lt 300 ]; do
	if [ $((i % 30)) = 0 ]; then
		# shellcheck disable=SC2086
		mosquitto_pub $b -t app2dev/SM010100000001 -m '{"head":{"message_type":2002},"body":{"id":"SM040100000001","date":"202401011200"}}'
	fi
	sleep 0.1
	i=$((i + 1))
done
grep -q "starting vehicled again: device SM040100000001, model 0401" "$work/run.out"
check "after a rename the simulation names the new model" $?
# The controller started after that line (a second later) is the renamed one.
told() {
	tr '\0' '\n' < "/proc/$(head -n 1 "$st/vehicled.pid")/environ" 2>/dev/null | grep -qx VEHICLED_SIM_MODEL=0401
}
i=0
while ! told && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
told
check "the renamed controller's board is told model 0401" $?
kill -TERM "$sim_pid"
wait "$sim_pid"
status=$?
check "TERM ends the simulation with status 0 (got $status)" "$([ $status = 0 ] && echo 0 || echo 1)"
grep -q "scripts/sim: stopped" "$work/run.out"
check "it says it stopped" $?
[ -z "$(ss -Hltn "sport = :$bport")" ] && [ -z "$(ss -Hltn "sport = :$vport")" ]
check "its broker and viewer are gone" $?
if [ $failed != 0 ]; then
	for f in "$work"/*.out; do echo "--- $f"; grep -v "\[DEBUG\]\|\[INFO\]" "$f" | tail -n 30; done
fi
exit $failed
