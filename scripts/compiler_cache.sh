# shellcheck shell=bash
# Sourced by the scripts that build, after scripts/setup.sh: compiles through ccache when it is
# installed, so that a build in a fresh clone or a preset built again reuses what this machine
# compiled before. Paths under the repository are hashed relative to it, so clones in different
# folders share the cache. Settings the caller already made are kept; the launcher takes effect
# when a build directory is first configured.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # Debug information names the build folder; ignoring it lets clones share entries.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
