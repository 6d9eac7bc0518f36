#!/usr/bin/env bash
# The packages as a robot gets them: run as root in a fresh Debian root that has never seen the
# source or the build (scripts/test-in SYSTEM packages [ARCH] makes it and runs this there).
#
#   installed.sh [ARCH]
#
# Beside this script: debs/ (the packages), consumer/ (a find_package project) and toolchain/
# (cmake/toolchain-*.cmake and cmake/cross-debian.cmake). ARCH is the packages' architecture when
# it is not the root's own: it is added as a foreign architecture, so that apt brings ARCH's
# libraries; BOTCORE_EMULATOR (qemu-user's program, installed here) then runs ARCH's programs.
#
# Installs the packages with apt, which must bring every dependency; checks that no installed
# file names the build tree; rehearses a run with the installed alignread and scenario as an
# ordinary user; and builds and runs a consumer of the installed package.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:-}
emulator=${BOTCORE_EMULATOR:-}

fail() {
  echo "installed: $*" >&2
  exit 1
}

apt_install() {
  apt-get install -y -q --no-install-recommends "$@" >/dev/null
}

consumer_tools=(cmake make g++)
consumer_cmake=()
extra=()
if [[ -n $arch ]]; then
  dpkg --add-architecture "$arch"
  # qemu-user without its recommended binfmt handlers, which would be registered machine-wide.
  extra=(qemu-user)
  consumer_tools=(cmake make "crossbuild-essential-$arch")
  consumer_cmake=(-DCMAKE_TOOLCHAIN_FILE="$here/toolchain/toolchain-$arch.cmake")
fi
apt-get update -q >/dev/null
apt_install "$here"/debs/*.deb "${extra[@]}"

# Nothing of the source or build tree (/botcore in the test root) in what is installed; the
# installed private folder .../TRIPLET/botcore/ is not one of them.
if dpkg -L botcore libbotcore-dev | while read -r f; do [[ -f $f ]] && echo "$f"; done |
  xargs grep -l -E "(^|[^[:alnum:]_.-])/botcore/"; then
  fail "installed files above name the build tree"
fi

# The rehearsal with the installed programs and scenario, as an ordinary user (nobody); programs
# of another architecture, and the run-picture program they start, through qemu-user.
run=$(mktemp -d)
mkdir -p "$run/img"
chown -R 65534:65534 "$run"
# shellcheck disable=SC2016  # expanded by the user's shell
setpriv --reuid=65534 --regid=65534 --clear-groups env ${emulator:+BOTCORE_EMULATOR="$emulator"} bash -c 'cd "$1" &&
  echo 50 | BOTCORE_SIM=/usr/share/botcore/scenarios/default.json BOTCORE_HEADLESS=1 \
    ${BOTCORE_EMULATOR:-} /usr/bin/alignread' rehearsal "$run" | tee "$run/transcript"
grep -q '^number\[0\] = [0-9]' "$run/transcript" || fail "the installed rehearsal read no number"
for made in alignread.jsonl alignread.png img/img_label.jpg; do
  [[ -s $run/$made ]] || fail "the installed rehearsal left no $made"
done

# A consumer of the installed package; its own compiler and CMake are installed for it.
apt_install "${consumer_tools[@]}"
cmake -S "$here/consumer" -B "$here/consumer-build" "${consumer_cmake[@]}" >/dev/null
cmake --build "$here/consumer-build" >/dev/null
# shellcheck disable=SC2086  # the emulator's command line, split into its words
[[ $($emulator "$here/consumer-build/consumer") == "80 00 40 00 78 00 28 " ]] ||
  fail "the find_package consumer printed the wrong frame"
echo "installed: the packages install with apt, rehearse and build a consumer"
