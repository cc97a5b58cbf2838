# Shared by scripts/run and scripts/test: install what is missing, then
# configure and build in build/ (Ninja, ccache when present).
set -euo pipefail
QUORIX_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUORIX_BUILD="${QUORIX_BUILD:-$QUORIX_SRC/build}"

quorix_build() {
    "$QUORIX_SRC/scripts/install-deps"
    if [ ! -f "$QUORIX_BUILD/build.ninja" ]; then
        cmake -S "$QUORIX_SRC" -B "$QUORIX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$QUORIX_BUILD" "$@"
}

# Runs a command under a virtual X server when there is no display.
quorix_with_display() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        "$@"
    else
        xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
    fi
}
