#!/usr/bin/env bash
# The hand-written packaging texts: the man page formats without a single groff warning, and
# the man page, the Debian changelog and the AppStream releases all name the version being
# built, so a version bump cannot ship with stale release notes.
#
#   docs_test.sh SOURCE-DIR VERSION
set -euo pipefail

packaging=$1/packaging
version=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$packaging/prismet.1" 2>&1)
[ -z "$warnings" ] || fail "groff warns about prismet.1: $warnings"
# Every behaviour a user relies on is documented.
for topic in '^\.SH EXIT STATUS' 'Ctrl+Enter' 'no arguments' '\$00563412' '#123456' \
    '^\.SH WAYLAND' 'screencast\\-restore\\-token' 'XDG_STATE_HOME' 'WAYLAND_DISPLAY' \
    'Do Not Disturb'; do
    grep -q "$topic" "$packaging/prismet.1" || fail "prismet.1 does not mention $topic"
done

grep -q "^\.TH PRISMET 1 .*\"Prismet $version\"" "$packaging/prismet.1" \
    || fail "prismet.1's header does not name version $version"
[ "$(head -n 1 "$packaging/changelog")" = "prismet ($version) unstable; urgency=medium" ] \
    || fail "the changelog's newest entry is not $version"
newest=$(grep -o '<release version="[^"]*"' "$packaging/com.example.Prismet.metainfo.xml" \
    | head -n 1 | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the metainfo's newest release is '$newest', not $version"

echo "man page, changelog and metainfo are clean and name version $version"
