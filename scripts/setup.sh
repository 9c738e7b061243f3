#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12.
# Idempotent: packages already installed are skipped, so a second run takes seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-filesystem-dev libboost-chrono-dev
  libboost-date-time-dev libboost-log-dev libboost-program-options-dev libboost-locale-dev libboost-random-dev
  libjsoncpp-dev libminizip-dev zlib1g-dev libassimp-dev libopenmesh-dev libeigen3-dev
  libpolyclipping-dev libjpeg62-turbo-dev libudev-dev python3-dev libpython3.11-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm unzip zip
  admesh clang-format
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A Node.js from elsewhere (nvm, a tarball) is fine: only install Debian's when none is there.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# npm packages pinned by the lock file (node-addon-api for the two addons).
if [[ -f "$here/package-lock.json" ]]; then
  if [[ ! -d "$here/node_modules" || "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
