# Shared part of the simulation's process checks, sourced by the simulated sudo and by
# scripts/sim: a pid read from a file is signalled only once it is verified to be the process
# the file means (a pid file outlives its process, and the pid can be reused by any other).
# A process counts as ours when its start time is the one recorded beside its pid (when one
# was), its command runs the program named, and it runs in this simulation's state directory.

# The start time of process $1 in clock ticks since boot (field 22 of /proc/PID/stat, read
# behind the command name, which may hold blanks and parentheses).
sim_start_time() {
	sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

# Writes "PID\nSTART TIME\n" of process $1 to file $2 (via a temporary file and a rename).
sim_record_pid() {
	printf '%s\n%s\n' "$1" "$(sim_start_time "$1")" > "$2.tmp" && mv -f "$2.tmp" "$2"
}

# Prints the pid recorded in file $1 when that process is still the one meant: its start time
# matches the file's second line (if there is one), its argv[0] or argv[1] (a script run by
# sh) ends in /$2 or is $2, and its VEHICLED_SIM_DIR is $3. Fails otherwise.
sim_verified_pid() {
	v_pid=$(sed -n 1p "$1" 2>/dev/null)
	v_start=$(sed -n 2p "$1" 2>/dev/null)
	case "$v_pid" in ''|*[!0-9]*) return 1 ;; esac
	[ "$v_pid" -gt 1 ] || return 1
	v_now=$(sim_start_time "$v_pid")
	[ -n "$v_now" ] || return 1
	if [ -n "$v_start" ] && [ "$v_start" != "$v_now" ]; then
		return 1
	fi
	v_named=1
	while IFS= read -r v_arg; do
		case "$v_arg" in "$2"|*/"$2") v_named=0 ;; esac
	done <<ARGS
$(tr '\0' '\n' < "/proc/$v_pid/cmdline" 2>/dev/null | head -n 2)
ARGS
	[ "$v_named" = 0 ] || return 1
	tr '\0' '\n' < "/proc/$v_pid/environ" 2>/dev/null | grep -qxF "VEHICLED_SIM_DIR=$3" || return 1
	printf '%s' "$v_pid"
}
