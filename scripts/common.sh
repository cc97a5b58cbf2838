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
