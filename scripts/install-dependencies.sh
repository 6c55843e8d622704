#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking pevra-session need,
# skipping those already present. Runs as root, or through sudo.
#
#   install-dependencies.sh               everything the tests and CI need
#   install-dependencies.sh --bench       that, and the peers the benchmarks compare against
#   install-dependencies.sh --executable  only what building the executable needs
set -euo pipefail

packages=(build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev clang libclang-rt-14-dev tmux vim less python3 dpkg-dev file man-db
          lintian)
if [ "${1:-}" = "--bench" ]; then packages+=(dtach screen gnuplot-nox); fi
if [ "${1:-}" = "--executable" ]; then packages=(g++ make cmake nlohmann-json3-dev); fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
