#!/bin/sh
# scripts/sim as an operator meets it, against the programs of this build tree (SIM_BUILD_DIR)
# and homes in a temporary directory (SIM_HOME): it refuses to run when its broker's or its
# viewer's port is taken or the viewer cannot start (exit 1 with one line saying which); a
# start that works prints the line that puts vehiclectl on PATH (and vehiclectl is there), the
# controller keeps its retained presence, a simulated reboot runs vehicled-neutral (built, not
# "not found") and starts the controller again, and TERM ends it all with status 0.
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

# A start that works.
bport=$(free_port); vport=$(free_port)
# Started straight, not through sim(), so that $! is the script's own pid.
SIM_BUILD_DIR="$build" SIM_HOME="$work/home" SIM_BROKER_PORT=$bport SIM_VIEW_PORT=$vport \
	VEHICLED_LOG_BUFFER_DIR="$work" "$src/scripts/sim" > "$work/run.out" 2>&1 &
sim_pid=$!
pids="$pids $sim_pid"
i=0
while ! grep -q "vehiclectl, in another shell" "$work/run.out" && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
line=$(grep "vehiclectl, in another shell" "$work/run.out" | sed 's/.*in another shell: //')
check "the vehiclectl line is printed" "$([ -n "$line" ] && echo 0 || echo 1)"
path_dir=$(printf '%s\n' "$line" | sed -n 's/^export PATH="\([^:]*\):.*/\1/p')
[ -x "$path_dir/vehiclectl" ] && PATH="$path_dir:$PATH" vehiclectl --version > /dev/null 2>&1
check "vehiclectl runs from the folder the line puts on PATH ($path_dir)" $?
b="-h 127.0.0.1 -p $bport -u vehicled -P qorvu"
# shellcheck disable=SC2086
state=$(mosquitto_sub $b -t dev2app/SM010100000001/state -C 1 -W 60 2>/dev/null)
check "presence is on: the retained state says online (got '$state')" "$([ "$state" = online ] && echo 0 || echo 1)"
# A simulated reboot: the script runs vehicled-neutral, then the controller again.
# shellcheck disable=SC2086
mosquitto_pub $b -t app2dev/SM010100000001 -m '{"head":{"message_type":2011},"body":{}}'
i=0
while ! grep -q "simulated reboot, starting vehicled again" "$work/run.out" && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
grep -q "simulated reboot, starting vehicled again" "$work/run.out"
check "a simulated reboot starts the controller again" $?
! grep -q "vehicled-neutral: not found" "$work/run.out"
check "vehicled-neutral is there after the controller's end" $?
kill -TERM "$sim_pid"
wait "$sim_pid"
status=$?
check "TERM ends the simulation with status 0 (got $status)" "$([ $status = 0 ] && echo 0 || echo 1)"
grep -q "scripts/sim: stopped" "$work/run.out"
check "it says it stopped" $?
[ -z "$(ss -Hltn "sport = :$bport")" ] && [ -z "$(ss -Hltn "sport = :$vport")" ]
check "its broker and viewer are gone" $?
if [ $failed != 0 ]; then
	for f in "$work"/*.out; do echo "--- $f"; tail -n 30 "$f"; done
fi
exit $failed
