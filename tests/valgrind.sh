#!/usr/bin/env bash
# valgrind memcheck over the native CLI tests (korvel, its stand-in driver and dashmire run under
# memcheck; the image builder does not) and the corruption battery, plus the fuzz corpus replays.
# Any memcheck error or definite leak fails the run. Not part of test-all.sh (it takes minutes).
#   tests/valgrind.sh [BUILDDIR]      (default build/valgrind; configured and built here)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b=${1:-$src/build/valgrind}
vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
    --show-leak-kinds=definite,indirect)
cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$b.configure.log" 2>&1 ||
	{ cat "$b.configure.log"; exit 1; }
cmake --build "$b" -j "$(nproc)" || exit 1

# The CLI tests start every program through their emulator: this one puts ours under memcheck.
wrap=$(mktemp)
trap 'rm -f "$wrap"' EXIT
# A plain POSIX shell: bash would add its own warning to stderr for the tests' bogus locales.
cat >"$wrap" <<WRAP
#!/bin/sh
case \$(basename "\$1") in
korvel|korvel_fake|dashmire) exec ${vg[*]} "\$@" ;;
*) exec "\$@" ;;
esac
WRAP
chmod +x "$wrap"

fail=()
start=$(date +%s)
echo "=== corruption battery"
"${vg[@]}" "$b/tests/corruption_test" --gtest_brief=1 || fail+=(corruption_test)
for t in bootsect mst record attrlist runlist index decompress logfile hiberfile volume scan; do
	[ -x "$b/tests/fuzz/fuzz_$t" ] || continue
	echo "=== fuzz replay $t"
	(cd "$b/tests/fuzz" && "${vg[@]}" ./fuzz_$t "$src/tests/fuzz/corpus/$t" "$src/tests/fuzz/regress/$t") ||
		fail+=("fuzz_$t")
done
for py in "$src"/tests/cli/test_*.py; do
	echo "=== $(basename "$py")"
	python3 "$py" --korvel "$b/tool/korvel" --bindir "$b" --windows 0 --emulator "$wrap" ||
		fail+=("$(basename "$py")")
done
echo "valgrind run took $(( $(date +%s) - start )) s"
if [ ${#fail[@]} -ne 0 ]; then
	echo "FAILED under valgrind: ${fail[*]}"
	exit 1
fi
echo "no memcheck errors"
