# Sourced by the tests that install from the build tree. Every install (cmake --install, and
# cpack's own) rewrites BUILD/install_manifest.txt, the list a user removes to uninstall a
# source install; a test run must leave the user's list as it found it.
#
#   keep_manifest_save BUILD-DIR SCRATCH-DIR   before installing
#   keep_manifest_restore                      from the EXIT trap

keep_manifest_save() {
    KEEP_MANIFEST_FILE=$1/install_manifest.txt
    KEEP_MANIFEST_COPY=$2/install_manifest.saved
    if [ -f "$KEEP_MANIFEST_FILE" ]; then
        cp -p "$KEEP_MANIFEST_FILE" "$KEEP_MANIFEST_COPY"
    fi
}

keep_manifest_restore() {
    [ -n "${KEEP_MANIFEST_FILE:-}" ] || return 0
    if [ -f "$KEEP_MANIFEST_COPY" ]; then
        cp -p "$KEEP_MANIFEST_COPY" "$KEEP_MANIFEST_FILE"
    else
        rm -f "$KEEP_MANIFEST_FILE"
    fi
}
