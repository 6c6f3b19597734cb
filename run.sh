#!/usr/bin/env bash
# Builds korvel for this machine and runs it. Until the volume layer can mount, korvel cannot
# extract anything yet, so this shows its usage text.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native --target korvel
./build/native/tool/korvel --help || true
