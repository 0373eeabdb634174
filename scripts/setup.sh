#!/usr/bin/env bash
# Installs what the toolchain needs (only what is missing), then configures and
# builds it. Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ gcc cmake ninja-build pkg-config git curl python3
  libfmt-dev libspdlog-dev libcli11-dev libtomlplusplus-dev libarchive-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev spirv-tools strace
  libvulkan-dev libvulkan1 mesa-vulkan-drivers
  bash make less
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  # Another apt on the machine holds dpkg's lock for a while: wait for it.
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir"
