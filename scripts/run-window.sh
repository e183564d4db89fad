#!/usr/bin/env bash
# Starts the window; without a display (a bare server) it runs under Xvfb.
set -euo pipefail
exe="$1"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi
echo "No display found: starting the window under Xvfb (xvfb-run)."
exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe"
