#!/usr/bin/env bash
# Installs the built project into a scratch prefix and builds a consumer against it, once through
# find_package and once through add_subdirectory.
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
for f in include/botcore.h lib/libbotcore.a lib/botcore/libbotcore_highgui.so lib/botcore/libbotcore_sim.so \
         lib/botcore/libbotcore_sim_camera.so \
         lib/cmake/botcore/botcoreConfig.cmake bin/puffer bin/slurper bin/controller_emulator \
         bin/sim_picture; do
  [[ -e "$scratch/prefix/$f" ]] || { echo "not installed: $f"; exit 1; }
done
# The platform layer's headers stay private: their short names (INPUT, LOW, pinMode, ...) must
# not reach the global namespace of a program that uses botcore.
installed_headers=$(cd "$scratch/prefix/include" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[[ "$installed_headers" == "./botcore.h " ]] || { echo "headers installed: $installed_headers"; exit 1; }
# The JSON library belongs to the simulator and the records, which are modules: a user of the
# library does not need it.
if grep -rl nlohmann "$scratch/prefix/lib/cmake/botcore"; then
  echo "the package config asks for nlohmann-json"; exit 1
fi

expected="80 00 40 00 78 00 28 "
cmake -S "$source_dir/tests/package/consumer" -B "$scratch/installed" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/installed" -j 4 >/dev/null
[[ "$("$scratch/installed/consumer")" == "$expected" ]] || { echo "installed consumer: wrong output"; exit 1; }

cmake -S "$source_dir/tests/package/consumer" -B "$scratch/subdir" \
  -DBOTCORE_SOURCE_DIR="$source_dir" -DBOTCORE_BUILD_TESTS=OFF -DBOTCORE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$scratch/subdir" --target consumer -j 4 >/dev/null
[[ "$("$scratch/subdir/consumer")" == "$expected" ]] || { echo "subdirectory consumer: wrong output"; exit 1; }
echo "package: installed and subdirectory consumers built and ran"
