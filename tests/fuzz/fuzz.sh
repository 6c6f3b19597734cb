#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (clang 14, ASan+UBSan).
#   fuzz.sh build BUILDDIR                       configure (KORVEL_FUZZ, clang) and build them
#   fuzz.sh ci BUILDDIR SECONDS                  replay every corpus and past crash, then fuzz
#                                                every target SECONDS (all at once, one core each)
#   fuzz.sh campaign BUILDDIR TARGET SECONDS JOBS WORKDIR
#                                                -fork=JOBS for SECONDS; new inputs in WORKDIR
#   fuzz.sh merge BUILDDIR TARGET DIR...         minimise DIR... into the committed corpus
# New corpus entries of ci runs go to a scratch directory, never into the source tree; crashes
# are written there too and printed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
targets="bootsect mst record attrlist runlist index decompress logfile hiberfile volume scan salvage tree
	partitions"

max_len() {
	case $1 in
	bootsect) echo 512 ;; mst) echo 16384 ;; record) echo 1025 ;; attrlist) echo 4097 ;;
	runlist) echo 4096 ;; index) echo 33793 ;; decompress) echo 65538 ;; logfile) echo 16385 ;;
	hiberfile) echo 8192 ;; volume) echo 1048576 ;; scan) echo 16414 ;; salvage | tree) echo 1048576 ;;
	partitions) echo 65536 ;; *) echo 4096 ;;
	esac
}
# Seconds an input may take: components under 1 s, the whole volume under 25 s.
time_limit() { case $1 in volume | tree) echo 25 ;; *) echo "${FUZZ_COMPONENT_TIMEOUT:-1}" ;; esac; }

fuzz_opts() {
	echo "-max_len=$(max_len "$1") -timeout=$(time_limit "$1") -rss_limit_mb=2560" \
	     "-dict=$here/ntfs.dict -print_final_stats=1"
}

# The tree target has no corpus of its own: whole volumes seed it.
corpus_dirs() {
	if [ "$1" = tree ]; then echo "$here/corpus/volume $here/regress/tree"
	else echo "$here/corpus/$1 $here/regress/$1"; fi
}
# The build directory as an absolute path: the runs happen in scratch directories.
abs_build() { mkdir -p "$1" && (cd "$1" && pwd); }

case ${1:-} in
build)
	b=$(abs_build "$2")
	CC=clang CXX=clang++ cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKORVEL_FUZZ=ON >"$b.configure.log" 2>&1 || { cat "$b.configure.log"; exit 1; }
	cmake --build "$b" --target fuzz_targets -j "$(nproc)"
	;;
ci)
	b=$(abs_build "$2") secs=$3 fail=0
	scratch=$(mktemp -d)
	for t in $targets; do
		bin=$b/tests/fuzz/fuzz_$t
		if ! (cd "$scratch" && "$bin" -runs=0 $(fuzz_opts "$t") $(corpus_dirs "$t")) \
			>"$scratch/replay-$t.log" 2>&1; then
			echo "fuzz replay $t: FAILED"; tail -40 "$scratch/replay-$t.log"; fail=1
		else
			echo "fuzz replay $t: $(find $(corpus_dirs "$t") -type f ! -name '.*' | wc -l) inputs ok"
		fi
	done
	pids=()
	for t in $targets; do
		mkdir -p "$scratch/new-$t" "$scratch/crash-$t"
		(cd "$scratch" && FUZZ_COMPONENT_TIMEOUT=${FUZZ_COMPONENT_TIMEOUT:-3} \
			"$b/tests/fuzz/fuzz_$t" -max_total_time="$secs" $(FUZZ_COMPONENT_TIMEOUT=${FUZZ_COMPONENT_TIMEOUT:-3} fuzz_opts "$t") \
			-artifact_prefix="$scratch/crash-$t/" "$scratch/new-$t" $(corpus_dirs "$t") \
			>"$scratch/fuzz-$t.log" 2>&1) &
		pids+=($!)
	done
	i=0
	for t in $targets; do
		if ! wait "${pids[$i]}"; then
			echo "fuzz $t: FAILED"; tail -60 "$scratch/fuzz-$t.log"; ls -l "$scratch/crash-$t"; fail=1
		else
			echo "fuzz $t: $(grep -E '^stat::number_of_executed_units' "$scratch/fuzz-$t.log" | awk '{print $2}') runs," \
			     "$(grep -E '^stat::average_exec_per_sec' "$scratch/fuzz-$t.log" | awk '{print $2}') exec/s"
		fi
		i=$((i + 1))
	done
	[ $fail = 0 ] && rm -rf "$scratch" || echo "fuzz outputs kept in $scratch"
	exit $fail
	;;
campaign)
	b=$(abs_build "$2") t=$3 secs=$4 jobs=$5 work=$6
	mkdir -p "$work/corpus" "$work/crash"
	cd "$work" && exec "$b/tests/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
		-ignore_ooms=1 -max_total_time="$secs" $(fuzz_opts "$t") -artifact_prefix="$work/crash/" \
		"$work/corpus" $(corpus_dirs "$t")
	;;
merge)
	b=$(abs_build "$2") t=$3; shift 3
	mkdir -p "$here/corpus/$t"
	"$b/tests/fuzz/fuzz_$t" -merge=1 $(fuzz_opts "$t") "$here/corpus/$t" "$@"
	;;
*)
	sed -n '2,10p' "$0"; exit 2 ;;
esac
