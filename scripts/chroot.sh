#!/usr/bin/env bash
# Builds Prismet and runs the ci preset's whole suite inside a minimal Debian chroot of the given
# suite (sid, trixie, ...), made with debootstrap from the archive this machine's apt uses.
#
#   scripts/chroot.sh [--make-only] SUITE [ctest arguments...]
#   scripts/chroot.sh SUITE --run PROGRAM [its arguments...]
#
#   --make-only   make the chroot or bring it up to date, and stop there (scripts/test does this
#                 in the background while the machine's own suite builds)
#   --run         the build's program PROGRAM (a path in the ci build folder, such as
#                 bench/prismet_bench_castcost) runs in place of the suite, with the same mounts
#                 and environment
#
# The chroot is kept in one cache folder outside the clone ($PRISMET_CHROOT_CACHE, by default
# /var/cache/prismet/chroots/SUITE). It is made again from nothing when the package lists change,
# so that nothing a list no longer names stays behind, and brought up to date in place (the
# suite's newest packages) when it is more than a day old. Runs as root. The mounts live in a
# mount namespace of this script's own and are unmounted on the way out, whatever ends the run.
# The tests inside see none of the caller's environment but PRISMET_STORM_SEED, which repeats an
# input storm.
source "$(dirname "$0")/common.sh"

arguments=("$@")
make_only=false
[ "${1-}" = --make-only ] && { make_only=true; shift; }
suite=${1:?usage: scripts/chroot.sh [--make-only] SUITE [ctest arguments... | --run PROGRAM [arguments...]]}
shift
[ "$(id -u)" -eq 0 ] || { echo "scripts/chroot.sh must run as root (debootstrap, chroot, mount)" >&2; exit 1; }

cache=${PRISMET_CHROOT_CACHE:-/var/cache/prismet/chroots}
root="$cache/$suite"
lists=("$PRISMET_ROOT"/scripts/packages-build.txt "$PRISMET_ROOT"/scripts/packages-test*.txt)

# Mounts made here never reach the machine's own mount table, not even if this script is killed.
if [ -z "${PRISMET_CHROOT_NAMESPACE:-}" ]; then
    PRISMET_CHROOT_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "${arguments[@]}"
fi

mkdir -p "$cache"
# One run at a time per suite: two test commands share the cached chroot.
exec 9>"$cache/$suite.lock"
flock 9

# The archive of this machine's apt, so the chroot gets the same mirror (and its proxy, if any).
archive_uri() {
    local uri
    uri=$(grep -rhoE '^(URIs: *|deb +(\[[^]]*\] +)?)https?://[^ ]*/debian/?( |$)' \
        /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null \
        | sed -E 's/^(URIs: *|deb +(\[[^]]*\] +)?)//; s/ *$//' | head -n1)
    echo "${uri:-http://deb.debian.org/debian}"
}
uri=$(archive_uri)

# What the chroot was made from: the lists, the suite and the archive.
wanted_stamp() {
    { prismet_package_names "$suite" "${lists[@]}"; echo "$suite $uri"; } | sha256sum | cut -d' ' -f1
}
stamp="$cache/$suite.stamp"

made_from_lists() {
    [ -f "$stamp" ] && [ -x "$root/bin/bash" ] && [ "$(cat "$stamp")" = "$(wanted_stamp)" ]
}

up_to_date() {
    [ -n "$(find "$stamp" -mmin -1440)" ]
}

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in() {
    local target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounted+=("$target")
}

mount_all() {
    mount_in "$root/proc" -t proc proc
    mount_in "$root/sys" --rbind /sys
    mount_in "$root/dev" --rbind /dev
    mount_in "$root/dev/pts" --bind /dev/pts
    mount_in "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
    mount_in "$root/tmp" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
}

# The seed a failed storm printed repeats that storm here too; nothing else of the caller's
# environment gets in.
passed=()
[ -z "${PRISMET_STORM_SEED:-}" ] || passed+=("PRISMET_STORM_SEED=$PRISMET_STORM_SEED")

# Set for the build's programs: they run in a network namespace of their own. X servers and the
# session buses listen on abstract sockets too, which a chroot shares with the machine, so an X
# server of the machine's on the same display number took the chroot's clients.
network=()
in_chroot() {
    "${network[@]}" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive "${passed[@]}" "$@"
}

make_chroot() {
    echo "== chroot $suite: debootstrap from $uri into $root"
    rm -rf "$root" "$stamp"
    local new="$root.new"
    rm -rf "$new"
    debootstrap --variant=minbase "$suite" "$new" "$uri" >"$cache/$suite.debootstrap.log" 2>&1 \
        || { tail -n 30 "$cache/$suite.debootstrap.log" >&2; exit 1; }
    mv "$new" "$root"
    # An archive frozen in time serves a sid Release file past its Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/80prismet-valid-until"
    echo "deb $uri $suite main" >"$root/etc/apt/sources.list"
    # A chroot made again from nothing after a crash needs no fsync after every file.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/80prismet-unsafe-io"
    mount_all
    in_chroot apt-get update -qq
    install_lists
    unmount_all
    wanted_stamp >"$stamp"
}

# The suite's own names for the listed packages, installed with what they need. (It returns each
# failure itself: called in a condition, it runs without errexit.)
install_lists() {
    local packages=() pkg
    for pkg in $(prismet_package_names "$suite" "${lists[@]}"); do
        # A name ending in "?" only where the suite has it. (grep reads the whole answer: with
        # -q it would leave early, and apt-cache's SIGPIPE would fail the pipe.)
        if [ "${pkg%\?}" = "$pkg" ] ||
            [ -n "$(in_chroot apt-cache policy "${pkg%\?}" | grep 'Candidate: [0-9]')" ]; then
            packages+=("${pkg%\?}")
        fi
    done
    echo "== chroot $suite: installing ${#packages[@]} packages"
    in_chroot apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null || return
    in_chroot apt-get clean
}

# The suite's newest packages, and a listed one the suite has only now. Made again from nothing
# if that fails.
update_chroot() {
    echo "== chroot $suite: bringing it up to date"
    mount_all
    if in_chroot apt-get update -qq &&
        in_chroot apt-get full-upgrade -y -qq --no-install-recommends >/dev/null && install_lists; then
        unmount_all
        touch "$stamp"
    else
        unmount_all
        make_chroot
    fi
}

if ! made_from_lists; then
    make_chroot
elif ! up_to_date; then
    update_chroot
fi
$make_only && exit 0

# The clone as it stands (uncommitted changes too) in a folder of the chroot's own, beside the
# build folder kept from the last run; the machine's own build folders stay outside.
src="$root/prismet"
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
tar -C "$PRISMET_ROOT" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
chmod 0755 "$src"

mount_all
echo "== chroot $suite: ci build"
in_chroot bash -c 'cd /prismet && source scripts/common.sh && prismet_build ci'
network=(unshare --net --)
if [ "${1:-}" = --run ]; then
    program=${2:?usage: scripts/chroot.sh SUITE --run PROGRAM [arguments...]}
    echo "== chroot $suite: $program"
    in_chroot bash -c 'cd /prismet/build/ci && exec "./$1" "${@:2}"' run "$program" "${@:3}"
    exit
fi
echo "== chroot $suite: ci tests"
jobs=$(nproc)
in_chroot bash -c 'cd /prismet && exec ctest --preset ci -j"$1" "${@:2}"' ctest "$jobs" "$@"
