#!/usr/bin/env bash
# Builds the desktop page into OUT_DIR: index.html, app.js, app.css and the Inter font files.
# Type-checks with tsc, bundles with esbuild; no remote resources. The shell's build compresses
# every file of OUT_DIR with Brotli into the page set.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: web/build.sh OUT_DIR [VERSION]}"
# The product version the page shows; by default the project's own.
version="${2:-$(sed -n 's/^project(korvanet VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "web/build.sh: no product version" >&2; exit 1; }
mkdir -p "$out/fonts"
tsc -p "$here/tsconfig.json" --noEmit
esbuild "$here/src/main.ts" --bundle --minify --target=es2020 --log-level=warning \
  --define:KORVANET_VERSION="\"$version\"" --outfile="$out/app.js"
esbuild "$here/src/styles.css" --bundle --minify --external:/fonts/* --log-level=warning --outfile="$out/app.css"
cp "$here/index.html" "$out/index.html"
for weight in Regular Medium SemiBold Bold; do
  cp "/usr/share/fonts/opentype/inter/Inter-$weight.otf" "$out/fonts/Inter-$weight.otf"
done
