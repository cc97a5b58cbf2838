#!/usr/bin/env bash
# Starts the built program in a root of its own and waits for its main window
# to appear on the X display; fails when it exits early or shows nothing.
set -u
exe="$1"
root=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$root"' EXIT
mkdir "$root/bin"
QUORIX_ROOT="$root" "$exe" >"$root/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "quorix exited early:"; cat "$root/out.log"; exit 1
    fi
    if xwininfo -root -tree 2>/dev/null | grep -q '"Quorix"'; then
        echo "main window shown"; exit 0
    fi
    sleep 0.1
done
echo "no main window after 10 s"; cat "$root/out.log"; exit 1
