# Shared by the run and test commands: install what is missing, then configure and build.
set -euo pipefail

PRISMET_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages listed in the given files that are not installed yet.
prismet_install_packages() {
    local missing=() pkg
    for pkg in $(grep -hv '^#' "$@"); do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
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
