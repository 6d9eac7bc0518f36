#!/usr/bin/env bash
# Runs every case of cases.txt on the simulated robot and writes one transcript per case into
# OUT_DIR: the exit status, its standard output, the names of the files it left in its working
# directory, and the event log.
#
#   record.sh BIN_DIR SCENARIO_DIR OUT_DIR
#
# EMULATOR, or else BOTCORE_EMULATOR (which CTest sets in a cross build), is put before each
# program (a qemu-user), and named to the program as BOTCORE_EMULATOR for the programs it starts.
set -euo pipefail
bin=$(realpath "$1")
scenarios=$(realpath "$2")
out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(realpath "$out")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

emulator_line=${EMULATOR:-${BOTCORE_EMULATOR:-}}
read -r -a emulator <<<"$emulator_line"
emulator_env=()
[[ -n "$emulator_line" ]] && emulator_env=("BOTCORE_EMULATOR=$emulator_line")
# The runs see only the settings named here, whatever the machine's environment holds.
for name in $(compgen -e); do
  [[ "$name" == BOTCORE_* ]] && unset "$name"
done
while read -r program scenario typed; do
  [[ -z "$program" || "$program" == \#* ]] && continue
  name="$program.$scenario${typed:+.$typed}"
  run="$scratch/$name"
  mkdir -p "$run/img"
  set +e
  # The typed line comes from a here-string, not a pipe: a program that ends without reading its
  # input would otherwise leave the writer a SIGPIPE, which pipefail reports as the run's status.
  (cd "$run" &&
    env -u DISPLAY -u WAYLAND_DISPLAY "${emulator_env[@]}" BOTCORE_SIM="$scenarios/$scenario.json" BOTCORE_HEADLESS=1 \
      timeout -s KILL 60 "${emulator[@]}" "$bin/$program" <<<"$typed" >"$scratch/stdout" 2>/dev/null)
  status=$?
  set -e
  {
    # As the shell reports it: 128 + N for a program ended by signal N.
    echo "status $status"
    echo "--- stdout"
    cat "$scratch/stdout"
    echo "--- files"
    (cd "$run" && find . -type f | LC_ALL=C sort)
    for log in "$run"/*.jsonl; do
      [[ -e "$log" ]] || continue
      echo "--- ${log##*/}"
      cat "$log"
    done
  } >"$out/$name.txt"
done <"$here/cases.txt"
