#!/bin/sh
# Every script of scripts/ and packaging/ answers --help with its usage on standard output and
# status 0, and an option it does not know with its usage on standard error and status 2, at
# once and before it builds, installs or runs anything (each is given 10 s, and its own process
# group is ended after them).
# Usage: scripts_usage_test.sh <source dir>
set -u
src=$1
failed=0
out=$(mktemp -d /tmp/vehicled-scripts-usage.XXXXXX)
trap 'rm -rf "$out"' EXIT
check() {
	if [ "$2" = 0 ]; then echo "ok - $1"; else echo "not ok - $1"; failed=1; fi
}
for script in scripts/arm64 scripts/bench scripts/build scripts/check scripts/check-includes scripts/deps \
	scripts/field scripts/fleet scripts/fuzz scripts/package scripts/sim scripts/tsan \
	packaging/check-package packaging/check-board-binaries; do
	[ -x "$src/$script" ] || { check "$script is there" 1; continue; }
	timeout -k 2 10 setsid "$src/$script" --help > "$out/help" 2> "$out/help.err" < /dev/null
	status=$?
	check "$script --help: status 0 (got $status)" "$([ $status = 0 ] && echo 0 || echo 1)"
	grep -qi "usage" "$out/help"
	check "$script --help: the usage on standard output" $?
	timeout -k 2 10 setsid "$src/$script" --no-such-option > "$out/bad" 2> "$out/bad.err" < /dev/null
	status=$?
	check "$script --no-such-option: status 2 (got $status)" "$([ $status = 2 ] && echo 0 || echo 1)"
	grep -qi "usage" "$out/bad.err"
	check "$script --no-such-option: the usage on standard error" $?
done
exit $failed
