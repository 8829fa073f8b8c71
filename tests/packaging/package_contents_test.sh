#!/bin/sh
# The packages this build makes (cpack, into a temporary directory): vehicled's programs carry no
# simulated board, neither as built nor as packaged, while the check does catch the controller
# that links it and refuses a package without them; the simulated board goes into
# vehicled-sim-board as libwiringPi.so in its own directory, with the fake tools beside it.
# Usage: package_contents_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: skipped"; exit 77; }
out=$(mktemp -d /tmp/vehicled-package-contents-XXXXXX)
trap 'rm -rf "$out"' EXIT

check=$src/packaging/check-board-binaries
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
set -- "$out"/vehicled_*.deb
[ -f "$1" ] || { echo "no vehicled package made"; ls "$out"; exit 1; }
vehicled_deb=$1
set -- "$out"/vehicled-sim-board_*.deb
[ -f "$1" ] || { echo "no vehicled-sim-board package made"; ls "$out"; exit 1; }
sim_deb=$1

"$check" "$build/board/vehicled" "$build/board/vehicled-neutral"
"$check" --deb "$vehicled_deb"
if "$check" "$build/vehicled" 2>"$out/sim.err"; then
	echo "the check passed the controller that links the simulated board"
	exit 1
fi
grep -q "symbols of the simulated board" "$out/sim.err" || { cat "$out/sim.err"; exit 1; }
# A package without the two programs is refused with the package's name.
if "$check" --deb "$sim_deb" 2>"$out/none.err"; then
	echo "the check passed a package without vehicled's programs"
	exit 1
fi
grep -q "^packaging/check-board-binaries: $sim_deb: not the two programs" "$out/none.err" || { cat "$out/none.err"; exit 1; }

dpkg-deb -c "$vehicled_deb" | grep -q 'libwiringPi' && { echo "vehicled ships a libwiringPi:"; dpkg-deb -c "$vehicled_deb"; exit 1; }
dpkg-deb -c "$sim_deb" | awk '{ print $6 }' >"$out/sim.contents"
for file in lib/vehicled-sim-board/libwiringPi.so lib/vehicled-sim-board/bin/nmcli lib/vehicled-sim-board/bin/sudo \
	lib/vehicled-sim-board/bin/sim-world.sh lib/vehicled-sim-board/bin/sim-proc.sh; do
	grep -q "/$file\$" "$out/sim.contents" || { echo "vehicled-sim-board lacks $file:"; cat "$out/sim.contents"; exit 1; }
done
# vehiclectl's bash completion, where bash looks for it (under the prefix: /usr in scripts/package).
dpkg-deb -c "$vehicled_deb" | awk '{ print $6 }' | grep -q '/share/bash-completion/completions/vehiclectl$' ||
	{ echo "vehicled lacks vehiclectl's bash completion:"; dpkg-deb -c "$vehicled_deb"; exit 1; }
echo "package contents: vehicled without the simulated board, vehicled-sim-board with it"
