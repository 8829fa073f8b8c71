#!/bin/bash
# vehiclectl's bash completion (packaging/completion/vehiclectl): what it offers at each place of
# a command line, a table of cases; and every command it offers is one that vehiclectl's usage
# text names (read from its source, so that a cross build's test needs no run of the tool), so
# the two do not drift apart.
# Usage: vehiclectl_completion_test.sh <source dir>
set -u
src=$1
failed=0
# shellcheck source=/dev/null
. "$src/packaging/completion/vehiclectl"
offers() {
	COMP_WORDS=("$@")
	COMP_CWORD=$(($# - 1))
	COMPREPLY=()
	_vehiclectl
	echo "${COMPREPLY[*]}"
}
check() {
	local want=$1
	shift
	local got
	got=$(offers "$@")
	if [ "$got" = "$want" ]; then echo "ok - '$*' offers '$want'"; else echo "not ok - '$*' offers '$got', not '$want'"; failed=1; fi
}
check "drive" vehiclectl dr
check "forward back left right" vehiclectl -d SM010100000001 drive ""
check "--for --rate --token" vehiclectl drive forward 200 --
check "on off" vehiclectl pin 23 ""
check "approve" vehiclectl -h 127.0.0.1 -p 18830 backend a
check "up down" vehiclectl tilt ""
check "now" vehiclectl rename SM040100000001 n
check "--force" vehiclectl rename SM040100000001 now --f
check "--json --all --for" vehiclectl watch --
check "" vehiclectl -d ""
check "" vehiclectl --timeout ""
check "camera-reload" vehiclectl -u vehicled -P qorvu cam
help=$(sed -n '/USAGE =/,/;$/p' "$src/tools/vehiclectl/cli.cpp")
for command in $(sed -n 's/.*local commands="\([^"]*\)".*/\1/p' "$src/packaging/completion/vehiclectl"); do
	if printf '%s\n' "$help" | grep -qw -- "$command"; then echo "ok - $command is vehiclectl's"; else echo "not ok - $command is not in vehiclectl's usage"; failed=1; fi
done
exit $failed
