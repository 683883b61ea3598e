#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
set -euo pipefail
packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format ccache
  # libraries
  nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev libcurl4-openssl-dev libboost-dev
  libsndfile1-dev libmpg123-dev libsoxr-dev libopenblas-dev zlib1g-dev libpulse-dev libsystemd-dev
  libx11-dev libxi-dev libxtst-dev libsecret-1-dev libatspi2.0-dev
  # the Wayland client library and wayland-scanner, which makes the client code of the wlroots protocols
  libwayland-dev libwayland-bin
  # reads the keymap a keyboard grab receives (the held shortcut's key told by its symbol)
  libxkbcommon-dev
  # the application's widgets (Qt 6 Core, Gui, Widgets, Test)
  qt6-base-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real services and fixtures the tests start or call
  pulseaudio pulseaudio-utils xvfb sox libsox-fmt-all espeak-ng python3 python3-numpy
  # the CMU pronouncing dictionary (Festival's copy), converted into the LuxTTS lexicon at build time
  festlex-cmu
  # keyboard layouts switched under a running test (setxkbmap and its data)
  x11-xkb-utils xkb-data
  # a private session bus (file-manager reveal test) and a Secret Service on it (keychain tests)
  dbus-daemon gnome-keyring
  # the fake MPRIS media player of the playback-suppression tests
  python3-dbus python3-gi
  # a private desktop for delivery tests: a window manager for activation,
  # the accessibility bus, and GTK 3 text windows that speak on it
  openbox at-spi2-core libatk-adaptor gir1.2-gtk-3.0
  # locale sources, so the locale-independence test can build a decimal-comma locale
  locales
  # a headless Wayland compositor with the wlroots protocols, a foot terminal and Qt's
  # Wayland platform for paste targets, and wl-clipboard to read and set its clipboard
  sway foot qt6-wayland wl-clipboard
  # a short-lived virtual keyboard (wtype's), which types a key on the seat and goes
  wtype
  # the desktop portal's published interface files, which our test portal checks itself against
  xdg-desktop-portal-dev
)
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
