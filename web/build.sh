#!/usr/bin/env bash
# Builds the desktop page into OUT_DIR: index.html, app.js, app.css, the version module version.js,
# the Inter font files and their licence text. Type-checks with tsc, bundles with esbuild; no remote
# resources. The program's build adds the two logos drawn from its icon, then compresses every file
# of OUT_DIR with Brotli into the page set.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: web/build.sh OUT_DIR}"
mkdir -p "$out/fonts" "$out/licenses"
tsc -p "$here/tsconfig.json" --noEmit
# The page's script leaves the version module as its own file, which it imports as "/version.js".
esbuild "$here/src/main.ts" --bundle --minify --format=esm --target=es2020 --log-level=warning \
  --external:/version.js --outfile="$out/app.js"
esbuild "$here/src/version.ts" --bundle --minify --format=esm --target=es2020 --log-level=warning \
  --outfile="$out/version.js"
esbuild "$here/src/styles.css" --bundle --minify --external:/fonts/* --log-level=warning --outfile="$out/app.css"
cp "$here/index.html" "$out/index.html"
for weight in Regular Medium SemiBold Bold; do
  cp "/usr/share/fonts/opentype/inter/Inter-$weight.otf" "$out/fonts/Inter-$weight.otf"
done
# The font's licence goes with its faces, as Debian's fonts-inter ships it.
python3 "$here/inter_license.py" /usr/share/doc/fonts-inter/copyright "$out/licenses/Inter-OFL.txt"
