#!/usr/bin/env bash
# Renders the desktop client's PNG icons from their SVG sources (librsvg's rsvg-convert). The PNGs
# are committed, so a checkout has them without this step; run it after changing a drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (Debian package librsvg2-bin)" >&2; exit 1; }
render() {  # source, size, output
  rsvg-convert --width "$2" --height "$2" --format png --output "$3.tmp" "$1"
  mv "$3.tmp" "$3"
  echo "$3"
}
render assets/icons/tray.svg 32 assets/icons/tray_32.png
# The application icon (launcher, window, dock): the sizes the icon theme asks for.
for size in 48 128 256; do
  render assets/icons/quillmere-orvex-agent.svg "$size" "assets/icons/quillmere-orvex-agent_$size.png"
done
render assets/icons/target-app.svg 64 agent/gui/web/app-icons/target-app-64.png
render assets/icons/adbkeyboard.svg 64 agent/gui/web/app-icons/adbkeyboard-64.png
