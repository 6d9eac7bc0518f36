# shellcheck shell=bash disable=SC2034  # the lists are for the scripts that source this
# The Debian packages that building, testing and packaging botcore need, in one place, and the
# helpers that install what is missing and name an architecture's triplet: sourced, not run.
#
# A build for this machine installs every group (scripts/setup). A cross build installs the tools
# for the machine and build and test as the target's own packages (PACKAGE:ARCH, beside the
# machine's in a multiarch root; scripts/test-in, scripts/package).

# Programs that run on the build machine whatever the target: CMake and its helpers, the JSON
# and command-line libraries (headers only, for any architecture), dpkg-dev and file for CPack's
# DEB generator (dpkg-shlibdeps) and for dpkg-architecture.
packages_tools=(cmake make pkg-config nlohmann-json3-dev libcli11-dev dpkg-dev file)
# Programs that the tests start on the build machine: windows under a virtual display, the
# upload's ssh peer; GNU parallel, which runs a sweep's shards on other machines over ssh; a real
# browser for the web windows, driven by playwright-core (tests/web, from npm: scripts/setup).
packages_test_tools=(xvfb openssh-server openssh-client parallel chromium)
# The target's libraries that botcore builds against: the web windows' HTTP server; cameras on
# GStreamer pipelines.
packages_build=(libopencv-dev libgpiod-dev libi2c-dev libcpp-httplib-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
# The target's libraries and plugins that the tests and benchmarks build against or load: the
# window tests' own connection to the virtual display, and the libcamera plugin also for its
# tests.
packages_test=(libgtest-dev libgmock-dev libbenchmark-dev libx11-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libcamera)
# Only for a build for this machine: the compilers (clang with libFuzzer for scripts/fuzz; its
# runtimes come in a package named after clang's major version, which scripts/setup names once
# clang is there), GStreamer's command-line tools, and a one-node Slurm cluster with its munge
# key, on which the sweep's job array runs. Slurm's test skips in a cross build (the job script
# starts alignmap without the emulator), and its libmunge2 cannot be installed beside the
# target's, which the target's OpenCV pulls in (through VTK and Open MPI).
packages_native=(g++ clang gstreamer1.0-tools slurmctld slurmd slurm-client munge)
# scripts/test-kernel, on the machine that boots the guests: qemu, a static busybox for their
# initramfs, cpio and xz to pack it and unpack the kernel's modules; gpiod's gpioinfo and gpioset
# show a line's bias and hold a line from another process, also in a root that serves as a
# guest's userland.
packages_kernel=(qemu-system-x86 busybox-static cpio xz-utils gpiod)
packages_kernel_guest=(gpiod)

# install_missing PACKAGE...: installs those of the packages named (PACKAGE or PACKAGE:ARCH) that
# are not installed yet, with sudo when not root, without recommends (qemu-user recommends
# qemu-user-binfmt, which registers machine-wide handlers). Prints nothing when all are there.
install_missing() {
  local missing=() package name arch native
  native=$(dpkg --print-architecture)
  for package in "$@"; do
    # dpkg-query gives a line for each architecture the package is there for (a library can be
    # there for the machine's and a foreign one); without one named, the machine's own or "all".
    name=${package%%:*} arch=$native
    [[ $package == *:* ]] && arch=${package#*:}
    dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
      grep -qE "^install ok installed ($arch|all)\$" || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null ||
      { echo "$(basename "$0"): need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "$(basename "$0"): installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# refuse_binfmt: ends the script where a package is installed that registers binfmt handlers for
# foreign programs: they would start one of our cross-built programs that misses the emulator
# without it, and hide that fault.
refuse_binfmt() {
  local package
  for package in qemu-user-binfmt qemu-user-static binfmt-support; do
    [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true) != "install ok installed" ]] || {
      echo "$(basename "$0"): $package is installed: its binfmt handlers would start foreign programs without the emulator and hide such faults; remove it to run the suite" >&2
      exit 1
    }
  done
}

# arch_var ARCH VARIABLE: a variable of dpkg-architecture for a host of ARCH, e.g.
# DEB_HOST_MULTIARCH (aarch64-linux-gnu for arm64) or DEB_HOST_GNU_CPU (aarch64; arm for armhf).
arch_var() {
  command -v dpkg-architecture >/dev/null || install_missing dpkg-dev
  dpkg-architecture -a "$1" -q "$2" 2>/dev/null
}

# arch_check ARCH: ends the script unless ARCH is one botcore supports.
arch_check() {
  case $1 in
    amd64 | arm64 | armhf) ;;
    *) echo "$(basename "$0"): unsupported architecture '$1' (amd64, arm64 or armhf)" >&2; exit 2 ;;
  esac
}
