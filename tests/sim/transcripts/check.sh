#!/usr/bin/env bash
# Runs every case of cases.txt and compares each transcript with the one kept in expected/.
#
#   check.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1
source_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$here/record.sh" "$bin" "$source_dir/scenarios" "$scratch/got"
if ! diff -ru "$here/expected" "$scratch/got"; then
  echo "transcripts differ from tests/sim/transcripts/expected (above: - kept, + this build)"
  exit 1
fi
echo "transcripts: $(ls "$scratch/got" | wc -l) runs as kept"
