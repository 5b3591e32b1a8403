# shellcheck shell=bash
# Sourced by the scripts that build, after scripts/setup.sh: compiles through ccache when it is
# installed and can write its cache, so that a build in a fresh clone or a preset built again
# reuses what this machine compiled before. Paths under the repository are hashed relative to it,
# so clones in different folders share the cache. Settings the caller already made are kept; the
# launcher takes effect when a build directory is first configured.
compiler_cache_usable() {
  command -v ccache >/dev/null 2>&1 || return 1
  # ccache fails every compilation when it cannot write its cache (no home, a read-only disk):
  # try one first.
  local probe status=0
  probe="$(mktemp -d)" || return 1
  printf 'int main() { return 0; }\n' >"$probe/probe.cpp"
  ccache c++ -c "$probe/probe.cpp" -o "$probe/probe.o" >/dev/null 2>&1 || status=1
  rm -rf "$probe"
  return "$status"
}
if compiler_cache_usable; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # Debug information names the build folder; ignoring it lets clones share entries.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
