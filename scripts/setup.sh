#!/usr/bin/env bash
# Installs the Debian packages that building and testing libzoraudio_base need.
# Idempotent: installs only what is missing. Uses sudo when not run as root.
# With --cross it also installs the AArch64 cross build (see install_cross below).
set -euo pipefail

cross=0
for arg in "$@"; do
  case "$arg" in
    --cross) cross=1 ;;
    *) echo "usage: scripts/setup.sh [--cross]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev relacy-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  android-liblog-dev android-libbase-dev android-libcutils-dev
  android-libutils-dev libboost-dev libglib2.0-dev gnuplot-nox
  blueprint-tools libflac-dev flac sox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The AArch64 cross build (scripts/test-aarch64.sh): Debian's cross compiler, qemu-user to
# run the tests without a binfmt service, and the arm64 multiarch builds of the libraries
# the build links. Those need the arm64 architecture in dpkg; an architecture that was just
# added has no package list yet, hence the update.
cross_packages=(
  g++-aarch64-linux-gnu qemu-user
  android-liblog-dev:arm64 android-libbase-dev:arm64 android-libcutils-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libflac-dev:arm64
)

install_cross() {
  local sudo=() update=0 missing=() p
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture"
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  if ! compgen -G '/var/lib/apt/lists/*_binary-arm64_Packages*' >/dev/null; then update=1; fi
  for p in "${cross_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then update=1; fi
  if ((update)); then "${sudo[@]}" apt-get update -qq; fi
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

if ((cross)); then install_cross; fi
