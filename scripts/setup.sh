#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the project needs.
# Idempotent: installs only what is missing, and refreshes the package lists only then. Also
# installs the npm packages of the MCP interoperability test into tests/interop. afl++ (for
# scripts/fuzz.sh) is optional: when it cannot be installed, fuzzing is skipped.
#
#   scripts/setup.sh [--bench]
#
# --bench also installs what only scripts/bench.sh needs: FAISS (the peer the index scan is
# compared with) and gnuplot (the chart). The tests never need them.
set -euo pipefail

bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) bench=1 ;;
    *) echo "usage: scripts/setup.sh [--bench]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev clang-format python3
)
if [ "$bench" -eq 1 ]; then
  packages+=(libfaiss-dev gnuplot-nox)
fi

# Node.js and npm for the MCP interoperability test; a machine that already has them keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

optional=(afl++)
optional_missing=()
for p in "${optional[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    optional_missing+=("$p")
  fi
done
if [ ${#optional_missing[@]} -gt 0 ]; then
  echo "setup: installing ${optional_missing[*]} (optional)"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#missing[@]} -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -q || true
  fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${optional_missing[@]}" ||
    echo "setup: could not install ${optional_missing[*]}; scripts/fuzz.sh will be skipped" >&2
fi

# The official MCP SDK, at the versions of the lock file, for the interoperability test.
interop="$(cd "$(dirname "$0")/.." && pwd)/tests/interop"
installed="$interop/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$interop/package-lock.json" -nt "$installed" ]; then
  echo "setup: installing the npm packages of tests/interop"
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error)
fi
