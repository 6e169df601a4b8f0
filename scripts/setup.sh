#!/usr/bin/env bash
# Installs every build, run and test dependency on Debian 12. Safe to run again: apt-get is
# skipped when every package is already installed, npm when node_modules matches the lock file.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # native libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libbrotli-dev brotli libsodium-dev libssl-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  libicu-dev libsecret-1-dev libjpeg-dev portaudio19-dev libpulse-dev libatspi2.0-dev libgtk-3-dev
  libx11-dev libxi-dev libxtst-dev libxext-dev libxrandr-dev libxres-dev
  # speech recognition of the local speech gateway
  libpocketsphinx-dev pocketsphinx-en-us
  # window shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6opengl6-dev
  # headless desktop for the program and its tests
  xvfb x11-utils xdotool xclip xterm dbus at-spi2-core openbox xcompmgr trayer
  pulseaudio pulseaudio-utils libasound2-plugins espeak-ng sox xdg-utils
  gnome-keyring libsecret-tools curl
  # what the end-to-end tests type into besides their own windows: the toolkits of other
  # applications (Qt 5, GTK 4), two browsers and a KDE application
  qtbase5-dev libgtk-4-dev firefox-esr kwrite
  # clipboard managers that run beside the paste in the end-to-end tests
  parcellite xfce4-clipman copyq
  # page tests and release signing in tests
  nodejs chromium minisign
  # locale sources: the tests make a comma-decimal locale from them
  locales
  # fonts the pages draw with: emoji and the Devanagari sample text
  fonts-noto-color-emoji fonts-lohit-deva
  # the sans-serif face every page falls back to
  fonts-dejavu-core
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page packages (the tests' browser driver, the bundled front-end libraries).
if [ -f "$here/package.json" ]; then
  stamp="$here/node_modules/.peld-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/package-lock.json" "$stamp"; then
    (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$stamp"
  fi
fi
