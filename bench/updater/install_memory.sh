#!/usr/bin/env bash
# Peak memory of installing a 100 MiB package, plain and compressed, against the target of the
# package size plus at most 16 MiB. Usage: install_memory.sh <build dir>
set -euo pipefail
probe="$1/bin/updater_install_memory"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$probe" "$work/package.AppImage" 100
for package in "$work/package.AppImage" "$work/package.AppImage.tgz"; do
  read -r size before after < <("$probe" "$package")
  over=$(( (after - before) - size / 1024 ))
  printf '%-8s package %d MiB, peak resident growth %d KiB: package + %d KiB (target + 16384 KiB)\n' \
    "${package##*.}" $((size >> 20)) $((after - before)) "$over"
done
