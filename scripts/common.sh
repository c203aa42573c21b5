# Shared by the run and test commands: install what is missing, then configure and build.
set -euo pipefail

PRISMET_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Prints the package names that the given lists hold for the Debian suite $1 (a codename such as
# bookworm, trixie or sid). A line is a package name, optionally followed by the names other
# suites give it, as suite=name: "libfoo0 trixie=libfoo0t64 sid=libfoo0t64".
prismet_package_names() {
    local suite=$1 line name alternative
    shift
    grep -hv '^ *\(#\|$\)' "$@" | while read -r line; do
        read -r name alternative <<<"$line"
        for alternative in $alternative; do
            [ "${alternative%%=*}" = "$suite" ] && name=${alternative#*=}
        done
        echo "$name"
    done
}

# The codename of the machine's own Debian suite.
prismet_own_suite() {
    (. /etc/os-release && echo "${VERSION_CODENAME:-sid}")
}

# Installs the Debian packages listed in the given files that are not installed yet.
prismet_install_packages() {
    local missing=() wanted=() pkg
    # A name ending in "?" is installed where the release has it; its tests skip elsewhere.
    for pkg in $(prismet_package_names "$(prismet_own_suite)" "$@"); do
        local name=${pkg%\?}
        dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed' && continue
        if [ "$name" = "$pkg" ]; then missing+=("$name"); else wanted+=("$name"); fi
    done
    [ ${#missing[@]} -eq 0 ] && [ ${#wanted[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    for pkg in "${wanted[@]}"; do
        if [ -n "$(apt-cache policy "$pkg" 2>/dev/null | grep 'Candidate: [0-9]')" ]; then
            missing+=("$pkg")
        else
            echo "Not in this release, its tests skip: $pkg"
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# Configures the given preset and builds the given targets of it, or all of them.
prismet_build() {
    local preset=$1
    shift
    cd "$PRISMET_ROOT"
    cmake --preset "$preset" >/dev/null
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    cmake --build --preset "$preset" "${targets[@]}"
}
