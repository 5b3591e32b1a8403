#!/usr/bin/env bash
# Checks the dependency rules of the source tree (docs/architecture.md states them):
#   - src/base includes nothing of the project's other folders; src/protocol only base;
#   - src/embedderd and src/mcp_bridge include nothing from src/embedder or src/server;
#   - src/cli links no library of the service and includes nothing from src/server;
#   - outside src/embedder, code includes only the service library's public headers.
# Prints each breach and exits non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
breach() {
  echo "layout: $*" >&2
  status=1
}

# The headers of src/embedder that code outside it may include.
public_embedder_headers=(
  embedder/state.h embedder/rpc.h embedder/blocking.h
  embedder/api/methods.h embedder/api/plain_call.h embedder/api/vectors_body.h
  embedder/mcp/mcp.h
  embedder/proc/proc_client.h
  embedder/daemon_client/embedderd_client.h embedder/daemon_client/http_url.h
)

# includes FOLDER...: every "quoted" include of the sources under the folders, as FILE:HEADER.
includes() {
  grep -rHoE '^#include "[^"]+"' --include='*.h' --include='*.cpp' "$@" 2>/dev/null |
    sed -E 's/:#include "([^"]+)"$/:\1/'
}

while IFS=: read -r file header; do
  case "$header" in
    base/*) ;;
    *) breach "$file includes $header: src/base depends on nothing of the project" ;;
  esac
done < <(includes src/base)

while IFS=: read -r file header; do
  case "$header" in
    base/* | protocol/*) ;;
    *) breach "$file includes $header: src/protocol depends on src/base only" ;;
  esac
done < <(includes src/protocol)

while IFS=: read -r file header; do
  case "$header" in
    embedder/* | server/*) breach "$file includes $header: the daemon and the bridge stand apart from the service" ;;
  esac
done < <(includes src/embedderd src/mcp_bridge)

while IFS=: read -r file header; do
  case "$header" in
    server/*) breach "$file includes $header: the command-line tool is a client of the service" ;;
    embedder/daemon_client/*) ;;
    embedder/*) breach "$file includes $header: the command-line tool uses only the daemon client of src/embedder" ;;
  esac
done < <(includes src/cli)

# What src/cli's CMake file names, without comments and the program's output name.
service_libraries='zorv_(embedder|server_lib|storage|retrieval|mcp|proc_client)\b'
linked="$(sed -e 's/#.*//' -e '/OUTPUT_NAME/d' src/cli/CMakeLists.txt | grep -oE "$service_libraries" || true)"
if [ -n "$linked" ]; then
  breach "src/cli links a library of the service: $(echo "$linked" | tr '\n' ' ')"
fi

# Outside src/embedder: only its public headers (bench/ measures internals on purpose and is
# left out).
outside=()
for dir in src/* tests fuzz; do
  [ "$dir" = src/embedder ] || outside+=("$dir")
done
while IFS=: read -r file header; do
  case "$header" in
    embedder/*)
      public=0
      for allowed in "${public_embedder_headers[@]}"; do
        [ "$header" = "$allowed" ] && public=1
      done
      [ "$public" -eq 1 ] || breach "$file includes $header, an internal header of src/embedder"
      ;;
  esac
done < <(includes "${outside[@]}")

if [ "$status" -eq 0 ]; then echo "layout: the dependency rules hold"; fi
exit "$status"
