#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), then builds and tests both
# targets: native Linux (plain, and again under ASan+UBSan) and 32-bit Windows under Wine.
# Exits non-zero when any build or test fails.
set -uo pipefail
cd "$(dirname "$0")"

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
if [ "${KORVEL_SKIP_INSTALL:-0}" != 1 ]; then
  set -e
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq cmake ninja-build g++ python3 libgtest-dev libgmock-dev googletest \
    libbenchmark-dev g++-mingw-w64-i686-posix wine wine32:i386 sleuthkit 7zip \
    xvfb xauth dpkg-dev man-db groff-base unzip >/dev/null
  # xvfb: a display for the Windows dialog's test; dpkg-dev (dependencies computed for the
  # Debian package), man-db and groff-base (the manual pages), unzip: the package checks.
  set +e
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
jobs=$(nproc)
failed=()

run_target() {  # name, cmake arguments...
  local name=$1; shift
  echo "=== $name: configure and build"
  if ! cmake -S . -B "build/$name" -G Ninja "$@" >"build/$name.configure.log" 2>&1; then
    cat "build/$name.configure.log"; failed+=("$name (configure)"); return
  fi
  if ! cmake --build "build/$name" -j "$jobs"; then failed+=("$name (build)"); return; fi
  echo "=== $name: test"
  if ! ctest --test-dir "build/$name" --output-on-failure -j "$jobs" --timeout 900; then
    failed+=("$name (tests)")
  fi
}

# The package of a target that built, made and checked as a user meets it (tests/package_check.sh).
run_package() {  # name, deb or zip
  case " ${failed[*]} " in *" $1 (configure) "* | *" $1 (build) "*) return ;; esac
  echo "=== $1: package"
  if ! tests/package_check.sh "$2" "build/$1"; then failed+=("$1 (package)"); fi
}

mkdir -p build
run_target native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BENCHMARKS=ON  # benchmarks are built, not run
run_package native deb
run_target asan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON
# libFuzzer targets (clang, ASan+UBSan): replay every corpus and past crash, then fuzz each
# target for a bounded time (all targets at once, one core each).
echo "=== fuzz: build, replay and fuzz ${KORVEL_FUZZ_SECONDS:-60} s per target"
if ! tests/fuzz/fuzz.sh build build/fuzz; then
  failed+=("fuzz (build)")
elif ! tests/fuzz/fuzz.sh ci build/fuzz "${KORVEL_FUZZ_SECONDS:-60}"; then
  failed+=("fuzz")
fi
# Wine creates its prefix on first start; do it once before tests run in parallel.
wineboot -i >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true
run_target win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
run_package win32 zip

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all targets passed"
