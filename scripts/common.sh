# Shared by scripts/run and scripts/test: install what is missing, then
# configure and build in build/ (Ninja, ccache when present).
set -euo pipefail
QUORIX_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUORIX_BUILD="${QUORIX_BUILD:-$QUORIX_SRC/build}"

quorix_build() {
    "$QUORIX_SRC/scripts/install-deps"
    # The build's time is the commit's: a build of the same commit is the
    # same wherever and whenever it runs, and the compiler cache serves it.
    if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$QUORIX_SRC" rev-parse -q --verify HEAD >/dev/null 2>&1; then
        SOURCE_DATE_EPOCH=$(git -C "$QUORIX_SRC" log -1 --format=%ct)
        export SOURCE_DATE_EPOCH
    fi
    if [ ! -f "$QUORIX_BUILD/build.ninja" ]; then
        cmake -S "$QUORIX_SRC" -B "$QUORIX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$QUORIX_BUILD" "$@"
}
