# shellcheck shell=bash
# Debian roots made from Debian's packages with mmdebstrap, for scripts/test-in and
# scripts/package: sourced, not run. The caller is root and sets
#   src    the source tree (copied into a root's /botcore)
#   roots  the cache of roots ($BOTCORE_ROOTS, default /var/cache/botcore/roots)
#   jobs   the build jobs inside a root
# and calls roots_init once. Every mount made in a root is undone when the caller exits, also
# on a failure or a signal. Needs scripts/lib/packages.sh sourced before it.

roots_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The Debian release of a name the scripts accept (debian12, bookworm, 12, ...): sets suite (the
# code name) and number.
roots_release() {
  case $1 in
    debian12 | bookworm | 12) suite=bookworm number=12 ;;
    debian13 | trixie | 13) suite=trixie number=13 ;;
    *) return 1 ;;
  esac
}

roots_host_mirror() {
  # The first Debian archive in the host's apt sources (deb822 or one-line format).
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v -- '-security' | head -n 1 || true)
  if [[ -z $uri && -f /etc/apt/sources.list ]]; then
    uri=$(awk '$1 == "deb" && $2 !~ /security/ { print ($2 ~ /^\[/ ? $3 : $2); exit }' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

roots_init() {
  mirror=${BOTCORE_DEBIAN_MIRROR:-$(roots_host_mirror)}
  install_missing mmdebstrap rsync
  mkdir -p "$roots"
  roots_mounted=()
  trap roots_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# ---- mounts, undone on every way out ------------------------------------------------------------
roots_unmount() {
  local dir
  for dir in "$@"; do
    # Any process left running in the root (a test's stray daemon) holds its mounts.
    local proc
    for proc in /proc/[0-9]*; do
      [[ $(readlink "$proc/root" 2>/dev/null) == "$dir" ]] && kill -KILL "${proc#/proc/}" 2>/dev/null || true
    done
    # Deepest first.
    local target
    for target in $(findmnt -rn -o TARGET | grep -E "^$dir(/|$)" | sort -r || true); do
      umount "$target" 2>/dev/null || umount -l "$target" || true
    done
  done
}

roots_cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  [[ ${#roots_mounted[@]} -gt 0 ]] && roots_unmount "${roots_mounted[@]}"
  exit "$status"
}

roots_mount_system_dirs() {
  local dir=$1
  roots_mounted+=("$dir")
  mount -t proc proc "$dir/proc"
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  mkdir -p "$dir/dev/shm"
  mount --bind /dev/shm "$dir/dev/shm"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  # The certificates this machine trusts, as its name servers: where it reaches https through a
  # proxy of its own CA, npm in the root does too (roots_run names them to Node.js).
  cp -L /etc/ssl/certs/ca-certificates.crt "$dir/etc/botcore-host-ca.crt" 2>/dev/null || true
}

# Removes a root, never while something is still mounted inside it.
roots_remove() {
  local dir=$1
  roots_unmount "$dir"
  if findmnt -rn -o TARGET | grep -qE "^$dir(/|$)"; then
    roots_die "$dir still has mounts; not removing it"
  fi
  rm -rf --one-file-system "$dir"
}

# Runs a command in a root. In the background with a wait, so that a signal to the script is
# handled at once (a foreground command would be waited for); the clean-up then ends what still
# runs in the root.
roots_run() {
  local dir=$1 ca=()
  shift
  [[ -s $dir/etc/botcore-host-ca.crt ]] && ca=(NODE_EXTRA_CA_CERTS=/etc/botcore-host-ca.crt)
  chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb BOTCORE_JOBS="$jobs" DEBIAN_FRONTEND=noninteractive "${ca[@]}" "$@" &
  wait $!
}

# ---- the roots ------------------------------------------------------------------------------------
# The base system of SYSTEM (debian12, debian13) as a tarball in the cache, made once; prints its
# path.
roots_base() {
  local system=$1 suite number
  roots_release "$system" || roots_die "unknown system '$system'"
  local base=$roots/$system.base.tar
  if [[ ! -f $base ]]; then
    echo "$(basename "$0"): making the $system base system from $mirror (once)" >&2
    rm -f "$base.part.tar"
    # The check of Release dates is off as on the host: a dated snapshot mirror serves Release
    # files whose Valid-Until has passed.
    mmdebstrap --quiet --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
      --aptopt='Acquire::Languages "none"' "$suite" "$base.part.tar" "$mirror" >&2 ||
      { rm -f "$base.part.tar"; roots_die "mmdebstrap failed for $system"; }
    mv "$base.part.tar" "$base"
  fi
  echo "$base"
}

# Unpacks the base system of SYSTEM into DIR, afresh.
roots_unpack() {
  local system=$1 dir=$2 base
  base=$(roots_base "$system")
  [[ -e $dir ]] && roots_remove "$dir"
  mkdir -p "$dir"
  tar -xf "$base" -C "$dir"
}

# roots_open SYSTEM DIR: a root kept in the cache, ready for a run: takes DIR's lock, held until
# the script ends (one run at a time per root: two would share its mounts and build folders);
# unpacks SYSTEM's base system into DIR unless DIR is complete; copies the source in and mounts
# the system folders. A root is complete once its marker is there, written last by
# roots_complete when the caller has set it up (roots_new DIR says it has yet to); a root without
# one is left from an interrupted run and is made afresh.
roots_open() {
  local system=$1 dir=$2 lock
  exec {lock}>"$dir.lock"
  flock "$lock"
  if roots_new "$dir"; then
    [[ -e $dir ]] && echo "$(basename "$0"): $dir is incomplete (an interrupted run); making it afresh"
    roots_unpack "$system" "$dir"
  fi
  roots_copy_source "$dir"
  roots_mount_system_dirs "$dir"
}

roots_new() {
  [[ ! -e $1/.botcore-root-complete ]]
}

roots_complete() {
  touch "$1/.botcore-root-complete"
}

# roots_cross SYSTEM ARCH: opens (roots_open) the root of SYSTEM set up to cross-build ARCH and
# run its tests under qemu-user and sets root to it: ARCH added as a foreign architecture, and
# what scripts/setup cross ARCH installs, checked on every run like the test root (a package
# listed since the root was made, or one that another install removed).
roots_cross() {
  local system=$1 arch=$2
  root=$roots/$system-cross-$arch
  roots_open "$system" "$root"
  roots_new "$root" && echo "$(basename "$0"): setting up $root to build for $arch and run its tests under qemu-user (once)"
  roots_run "$root" dpkg --add-architecture "$arch"
  roots_run "$root" /botcore/scripts/setup cross "$arch"
  roots_complete "$root"
}

# Copies the source into DIR/botcore. Without preserved times a changed file is newer than what
# was built from it, and an unchanged one is not touched: the builds kept in the root stay
# incremental.
roots_copy_source() {
  local dir=$1
  rsync -rl --checksum --delete --exclude='/build*' --exclude=/.git --exclude=/run \
    "$src/" "$dir/botcore/"
}
