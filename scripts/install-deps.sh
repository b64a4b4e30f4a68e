#!/usr/bin/env bash
# Installs every Debian package that building, testing and running VELK KSeF needs.
# Idempotent: packages already present are left alone; the package lists are refreshed once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libxml2-dev libxml2-utils libxmlsec1-dev libxmlsec1-openssl xmlsec1
  libicu-dev libhowardhinnant-date-dev tzdata
  libcpp-httplib-dev
  libzip-dev zlib1g-dev
  libcairo2-dev libpango1.0-dev libqrencode-dev fonts-dejavu-core
  tcl8.6-dev tk8.6-dev fonts-noto-color-emoji xdg-utils
  xvfb xauth xdotool imagemagick
  python3 python3-aiosmtpd
  poppler-utils zbar-tools qpdf
  unzip
)
# Packages named on the command line come on top (scripts/fuzz.sh asks for clang this way).
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
