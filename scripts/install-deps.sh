#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the daemon need.
# Cheap when everything is present: dpkg is asked first, apt only for what is missing.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld
  libboost-dev nlohmann-json3-dev libre2-dev libsqlite3-dev libcurl4-openssl-dev
  libssl-dev libicu-dev libfmt-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  git tmux zsh rsync ripgrep tesseract-ocr tesseract-ocr-eng poppler-utils
  libsecret-1-dev libsecret-tools ca-certificates gnome-keyring dbus
  libtesseract-dev libleptonica-dev libpoppler-cpp-dev fonts-dejavu-core
  curl python3 libsimdjson-dev
)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
