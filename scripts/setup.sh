#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Korvanet needs.
# Idempotent: when everything is present it changes nothing and asks no registry.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config git clang-format
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev
  # deck: web address checks (IDNA) and icon decoding
  libicu-dev libpng-dev
  # images: decoding of PNG, JPEG, GIF, BMP (stb) and WebP for icons and asset thumbnails
  libstb-dev libwebp-dev
  # second screen: capture of the X screen (MIT-SHM) with the cursor (XFixes)
  libx11-dev libxext-dev libxfixes-dev
  # second screen: the software H.264 encoder; ffmpeg (ffprobe) checks the stream in tests
  libopenh264-dev libyuv-dev ffmpeg
  # camera: the H.264 decoder of the phone's camera stream; benchmarks: x264 through libavcodec,
  # the reference peer of the encoder
  libavcodec-dev libavutil-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # end-to-end tests: private network namespaces, real peers
  util-linux iproute2 procps python3 openssl curl nftables
  # mDNS peer for the advertising and browsing tests
  python3-zeroconf
  # WebSocket peer of the device session tests
  python3-websockets
  # independent encoder of the fast-lane known-answer test
  python3-cryptography
  # deck: the web address parser used as the reference in tests
  nodejs
  # a real OBS (its WebSocket server, version 5) on a virtual display for the OBS tests
  obs-studio xvfb xauth
  # desktop application: the GTK shell with its web view, and the page's build (TypeScript, bundling,
  # Brotli for the embedded page set, the Inter font)
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli esbuild node-typescript fonts-inter dbus
  # the page tested in the real web view: WebKit's WebDriver driven by Selenium
  webkit2gtk-driver python3-selenium
  # the window icon drawn from its SVG (gdk-pixbuf's SVG loader); xwininfo and xprop read the
  # window's size and icon back in the UI tests
  librsvg2-common x11-utils
  # reads back the pairing QR code from the page's screenshot
  zbar-tools
  # USB cables: libusb for the Android accessory path, libplist for the usbmux messages; usbmuxd
  # and socat as the real Apple USB service peer in tests
  libusb-1.0-0-dev libplist-dev usbmuxd socat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
