#!/usr/bin/env bash
# libFuzzer runs, under AddressSanitizer and UndefinedBehaviorSanitizer, of
# every reader of bytes that come from outside the program:
#   scripts/fuzz.sh [BUILD_DIR [SECONDS]]   builds the targets, runs each SECONDS (default 30)
#   scripts/fuzz.sh --long N [BUILD_DIR]    the same, N seconds each
# The targets run side by side, at most one per processor. Each works on a
# copy of its seeds in BUILD_DIR/corpus/<target> (libFuzzer adds what it finds
# there); logs, crashes and leaks land in BUILD_DIR/fuzz-out/.
# libFuzzer comes with clang; scripts/setup.sh installs it when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?"usage: scripts/fuzz.sh --long SECONDS [BUILD_DIR]"}
  build=${3:-build-fuzz}
else
  build=${1:-build-fuzz}
  seconds=${2:-30}
fi
case "$seconds" in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac
bash scripts/setup.sh

# target | longest input | seed files (globs, from the top of the tree)
targets=(
  "mtlpack_fuzz|4096|dev/mtlpack/test/fixtures/*.bin dev/mtlpack/test/fixtures/corpus/*.bin"
  "rsc_fuzz|8192|dev/rsc/test/fixtures/fuzz/*"
  "tdb_fuzz|16384|dev/tdb/test/fixtures/fuzz/* dev/tdb/test/fixtures/*.bin"
  "msfil_fuzz|4096|dev/msfil/test/fixtures/fuzz/*"
  "env_fuzz|4096|dev/env/test/fixtures/fuzz/*"
  "stg_fuzz|4096|dev/stg/test/fixtures/fuzz/*"
  "txv_fuzz|4096|dev/txv/test/fixtures/fuzz/*"
  "tm_fuzz|4096|dev/tm/test/fixtures/fuzz/*"
  "itp_fuzz|4096|dev/itp/test/fixtures/fuzz/*"
  "filsec_fuzz|4096|dev/filsec/test/fixtures/fuzz/*"
  "cip_fuzz|8192|dev/cip/test/fixtures/fuzz/*"
  "pelko_fuzz|8192|platform/pelko/test/fixtures/fuzz/*"
  "pelko_index_fuzz|8192|platform/pelko/test/fixtures/fuzz-index/*"
  "pelko_delivery_fuzz|8192|platform/pelko/test/fixtures/fuzz-delivery/*"
  "win_clip_fuzz|4096|platform/win/test/fixtures/clip/*"
  "dir_fuzz|4096|dev/dir/test/fixtures/fuzz/* dev/dir/test/fixtures/records.bin dev/dir/test/fixtures/dau_book.qvd"
  "imp_fuzz|16384|dev/wprog/test/fixtures/exim_*.exp dev/wprog/test/fixtures/exim_*.exs"
  "ipk_fuzz|1024|dev/wprog/test/fixtures/ipk/book_*.bin"
  "pnettime_fuzz|300|dev/pelko/test/fixtures/fuzz/*"
  "vavuzo_cfg_fuzz|4096|dev/wprog/test/fixtures/cfg/*"
  "vavuzo_query_fuzz|8192|dev/wprog/test/fixtures/query/*"
  "vavuzo_jrn_fuzz|4096|dev/wprog/test/fixtures/journal/*.exl dev/wprog/test/fixtures/journal/*.iml"
  "rule_fuzz|4096|dev/rule/test/fixtures/fuzz/*"
  "rule_print_fuzz|4096|dev/rule/test/fixtures/print_seeds/*"
  "rule_dde_fuzz|8192|dev/rule/test/fixtures/dde_seeds/*"
  "rule_compile_fuzz|8192|dev/rule/test/corpus/*"
  "rule_list_fuzz|4096|dev/rule/test/fixtures/list_seeds/*"
  "rule_run_fuzz|4096|dev/rule/test/fixtures/run_seeds/*"
  "rule_import_fuzz|4096|dev/rule/test/fixtures/import_seeds/*"
  "rule_xfile_fuzz|8192|dev/rule/test/fixtures/golden.rul"
  "pnam_fuzz|300|dev/pelko/test/fixtures/fuzz-names/*"
  "pms_db_fuzz|4096|dev/pelko/test/fixtures/folderdb/* dev/pelko/test/fixtures/folderdb*.bin"
  "pms_env_fuzz|4096|dev/pelko/test/fixtures/fuzz-envelope/*"
  "pms_qrm_fuzz|4096|dev/pelko/test/fixtures/fuzz-summary/*"
  "pkotext_fuzz|8192|dev/pelko/test/fixtures/fuzz-text/*"
  "pms_att_fuzz|2048|dev/pelko/test/fixtures/fuzz-parts/*"
  "pkorecv_fuzz|2048|dev/pelko/test/fixtures/fuzz-parts/*"
  "pkorecvrpt_fuzz|4096|dev/pelko/test/fixtures/fuzz-reports/*"
  "pms_enc_fuzz|8192|dev/pelko/test/fixtures/fuzz-bundle/*"
  "pms_pack_fuzz|8192|dev/mtlpack/test/fixtures/*.bin"
  "pms_obj_fuzz|8192|dev/pelko/test/fixtures/fuzz-parts/* dev/mtlpack/test/fixtures/*.bin"
  "pkoapix_fuzz|4096|dev/pkoapix/test/fixtures/fuzz/*"
  "pkoapix_smb_fuzz|4096|dev/pkoapix/test/fixtures/fuzz-smb/*"
  "pkoapix_nw_fuzz|2048|dev/pkoapix/test/fixtures/fuzz-nw/*"
  "addr_fuzz|4096|dev/addr/test/fixtures/scan*.txt"
  "pinstall_fuzz|4096|dev/pelko/test/fixtures/fuzz-ini/*"
)
# Every module the targets need, and nothing else: one configure for all.
modules="platform/win;platform/dos;platform/decimal;platform/pelko;tools/rscc;dev/util;dev/mem;dev/lst;dev/xfer"
modules+=";dev/fstr;dev/fil;dev/val;dev/nmt;dev/intl;dev/rsc;dev/tm;dev/dec;dev/mtlpack;dev/tdb;dev/txv;dev/cip"
modules+=";dev/filsec;dev/filsem;dev/filver;dev/env;dev/stg;dev/itp;dev/rdb;dev/evt;dev/msfil;dev/msjmp;dev/attr"
modules+=";dev/intlname;dev/stub;dev/tmr;dev/slot;dev/deroz;dev/dir"
# The importer's target needs the program's whole wiring.
modules+=";dev/wprog;dev/core;dev/net;dev/nw;dev/dpmi;dev/ms;dev/mtlpack;dev/zavurav;dev/prg;dev/rule;dev/pelko"
modules+=";platform/dosint;platform/modreg;platform/process;platform/netware;dev/pkoapix;dev/addr"
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DOMAIL_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DOMAIL_MODULES="$modules" > "$build/configure.log"
names=()
for t in "${targets[@]}"; do names+=("${t%%|*}"); done
# The importer's target reads the product resource file of the program directory.
cmake --build "$build" --target "${names[@]}" omail_resources

top=$(pwd)
out="$top/$build/fuzz-out"
rm -rf "$out"
mkdir -p "$out"
# Scratch folders of the targets: in memory when the machine has /dev/shm.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/fuzzXXXXXX")
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  IFS='|' read -r name maxlen seeds <<< "$t"
  corpus="$top/$build/corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # shellcheck disable=SC2086  # the globs are meant to expand
  cp $seeds "$corpus/"
  echo "$maxlen" > "$out/$name.maxlen"
done

# A target's verdict: shown (descriptor 3, the script's output) and kept.
verdict() {
  echo "$1" >&3
  echo "$1"
}
run() {
  local name=$1 bin
  bin="$top/$build/fuzz/$name"
  [ -x "$bin" ] || bin="$top/$build/bin/$name"
  mkdir -p "$scratch/$name"
  # The programs change their working directory (the DOS layer follows its
  # current drive): every path they are given is absolute.
  if TMPDIR="$scratch/$name" OMAIL_FUZZ_ARTIFACTS="$out" "$bin" -max_total_time="$seconds" \
      -max_len="$(cat "$out/$name.maxlen")" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$out/$name-" "$top/$build/corpus/$name" > "$out/$name.log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || true)
    if [ -n "$runs" ]; then
      verdict "$name: $runs runs, no failure"
    else
      # Exit 0 without libFuzzer's final count: the program did not fuzz
      # (not a libFuzzer binary, or its log could not be written).
      verdict "$name: FAILED: no run count in $out/$name.log (did it start? is the disk full?)"
      touch "$out/$name.failed" || true
    fi
  else
    verdict "$name: FAILED (see $out/$name.log)"
    touch "$out/$name.failed" || true
  fi
}
export -f verdict run
export top build out scratch seconds
echo "fuzzing ${#names[@]} targets for $seconds s each, $(nproc) at a time"
# The verdicts are kept in memory: only a target whose own line reports its
# run count has passed, whatever files could be written.
exec 3>&1
verdicts=$(printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run "$1"' _ {}) || true
exec 3>&-

passed() {
  local line
  while IFS= read -r line; do
    [[ $line =~ ^"$1: "[0-9]+" runs, no failure"$ ]] && return 0
  done <<< "$verdicts"
  return 1
}
failed=0
for name in "${names[@]}"; do
  if ! passed "$name" || [ -e "$out/$name.failed" ]; then
    failed=1
    echo "==== $name"
    grep -v '^#[0-9]' "$out/$name.log" | tail -n 40 || true
  fi
done
exit $failed
