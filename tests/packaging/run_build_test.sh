#!/usr/bin/env bash
# The run command builds what it runs and nothing else: the release configuration holds no test
# or benchmark target, and building its program compiles no test or benchmark source.
#   run_build_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The run command's own build call, word for word.
call=$(grep -E '^prismet_build ' "$src/scripts/run")
[ "$call" = "prismet_build release prismet" ] || {
    echo "scripts/run builds: $call"
    exit 1
}

cmake -S "$src" --preset release -B "$work" >/dev/null
if ninja -C "$work" -t targets all | grep -E '^(tests|bench)/'; then
    echo "the release configuration holds the targets above"
    exit 1
fi
steps=$(cmake --build "$work" --target prismet -- -n)
if grep -E '(tests|bench)/' <<<"$steps"; then
    echo "building prismet runs the steps above"
    exit 1
fi
grep -q 'Linking CXX executable app/prismet' <<<"$steps" || {
    echo "building prismet does not link it:"
    echo "$steps"
    exit 1
}
