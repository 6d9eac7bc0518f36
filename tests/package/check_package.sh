#!/usr/bin/env bash
# Installs the built project into a scratch prefix and builds a consumer against it, once through
# find_package and once through add_subdirectory. The consumer is a project without GoogleTest or
# Google Benchmark, and it leaves its build type empty: botcore must need neither and must not
# set one for it.
# Further arguments go to both consumers' CMake configures: a cross build passes its toolchain
# file, and BOTCORE_EMULATOR names the emulator (blank-separated words) that runs what was built.
set -euo pipefail
build_dir=$1
source_dir=$2
cmake_args=("${@:3}")
# shellcheck disable=SC2206  # the emulator's command line, split into its words
run=(${BOTCORE_EMULATOR:-})
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs a command quietly; on failure shows what it said.
quietly() {
  if ! "$@" >"$scratch/output" 2>&1; then
    echo "failed: $*"
    cat "$scratch/output"
    exit 1
  fi
}

quietly cmake --install "$build_dir" --prefix "$scratch/prefix"
for f in include/botcore.h lib/libbotcore.a lib/botcore/libbotcore_highgui.so lib/botcore/libbotcore_sim.so \
         lib/botcore/libbotcore_sim_camera.so lib/botcore/libbotcore_sim_picture.so \
         lib/botcore/libbotcore_web.so \
         lib/cmake/botcore/botcoreConfig.cmake bin/puffer bin/slurper bin/controller_emulator \
         bin/sim_picture lib/botcore/libbotcore_record.so lib/botcore/libbotcore_record_frames.so \
         bin/runlog; do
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

no_test_libraries=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
expected="80 00 40 00 78 00 28 "

quietly cmake -S "$source_dir/tests/package/consumer" -B "$scratch/installed" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" "${no_test_libraries[@]}" "${cmake_args[@]}"
quietly cmake --build "$scratch/installed" -j 4
[[ "$("${run[@]}" "$scratch/installed/consumer")" == "$expected" ]] || { echo "installed consumer: wrong output"; exit 1; }

quietly cmake -S "$source_dir/tests/package/consumer" -B "$scratch/subdir" \
  -DBOTCORE_SOURCE_DIR="$source_dir" "${no_test_libraries[@]}" "${cmake_args[@]}"
quietly cmake --build "$scratch/subdir" --target consumer -j 4
[[ "$("${run[@]}" "$scratch/subdir/consumer")" == "$expected" ]] || { echo "subdirectory consumer: wrong output"; exit 1; }
if grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=.' "$scratch/subdir/CMakeCache.txt"; then
  echo "subdirectory consumer: botcore set the parent's build type:"
  grep '^CMAKE_BUILD_TYPE' "$scratch/subdir/CMakeCache.txt"
  exit 1
fi
[[ ! -e "$scratch/subdir/botcore/tests" && ! -e "$scratch/subdir/botcore/benchmarks" ]] ||
  { echo "subdirectory consumer: botcore configured its tests or benchmarks"; exit 1; }

# Without libi2c the configuration stops at once and names the package to install. (Libraries are
# looked for only under a root that does not exist; packages are found as usual. A cross build
# configures with its toolchain, as the machine's own libraries, OpenCV first, need not be
# installed beside the target's.)
if cmake -S "$source_dir" -B "$scratch/no-i2c" -DBOTCORE_BUILD_TESTS=OFF -DBOTCORE_BUILD_BENCHMARKS=OFF \
     -DCMAKE_FIND_ROOT_PATH="$scratch/nothing" -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY "${cmake_args[@]}" \
     >"$scratch/no-i2c.log" 2>&1; then
  echo "configured without libi2c"; exit 1
fi
grep -q "libi2c.*install libi2c-dev" "$scratch/no-i2c.log" ||
  { echo "no clear message without libi2c:"; cat "$scratch/no-i2c.log"; exit 1; }
grep -q "i2c" "$scratch/prefix/lib/cmake/botcore/botcoreTargets.cmake" &&
  ! grep -q "libi2c.so" "$scratch/prefix/lib/cmake/botcore/botcoreTargets.cmake" ||
  { echo "the installed package does not name libi2c by name"; exit 1; }
echo "package: installed and subdirectory consumers built and ran"
