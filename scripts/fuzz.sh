#!/usr/bin/env bash
# A libFuzzer run of the packed-attributes reader: scripts/fuzz.sh BUILD_DIR SECONDS
# libFuzzer comes with clang; scripts/setup.sh installs it when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-30}
bash scripts/setup.sh
modules="platform/win;platform/dos;platform/decimal;tools/rscc;dev/util;dev/mem;dev/lst;dev/xfer;dev/fstr;dev/fil;dev/val;dev/nmt;dev/intl;dev/rsc;dev/tm;dev/dec;dev/mtlpack"
cmake -S . -B "$build" -G Ninja -DOMAIL_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" \
  -DOMAIL_MODULES="$modules" > "$build.configure.log"
cmake --build "$build" --target mtlpack_fuzz
# libFuzzer adds what it finds to its corpus folder: work on a copy of the seeds.
corpus="$build/mtlpack-corpus"
mkdir -p "$corpus"
cp dev/mtlpack/test/fixtures/*.bin dev/mtlpack/test/fixtures/corpus/*.bin "$corpus/"
"$build/bin/mtlpack_fuzz" -max_total_time="$seconds" -max_len=4096 "$corpus"
