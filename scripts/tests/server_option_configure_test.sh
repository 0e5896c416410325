#!/usr/bin/env bash
# The league's address given to the package scripts reaches the uploader's
# code: the CMake arguments scripts/server-option makes for
# "--server http://127.0.0.1:PORT/" configure a fresh build folder whose
# compile commands define that address for the uploader's core and program,
# and whose server package's example settings name it; another --server on
# the same folder replaces it. Only configures, never builds.
# Arguments: the source folder, the CMake program, the generator, the C++
# compiler.
set -euo pipefail
root=$(cd "$1" && pwd)
cmake=$2
generator=$3
cxx=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build

# As scripts/build configures, with the arguments of package-linux.
configure() {
  (
    # shellcheck source=scripts/server-option
    source "$root/scripts/server-option" 2>"$scratch/configure.log"
    "$cmake" -S "$root" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
      -DVEK_TESTS=OFF -DVEK_BENCH=OFF "${cmake_args[@]}" >>"$scratch/configure.log" 2>&1
  ) || { cat "$scratch/configure.log"; echo "server_option_configure_test: configure failed" >&2; exit 1; }
}

# The compile command of each named source of the uploader defines
# VEK_DEFAULT_SERVER as the string $1.
expect_address() {
  local address=$1 file command
  for file in season2_client/storage.cpp season2_client/program.cpp season2_client/main.cpp; do
    command=$(jq -r --arg f "$root/$file" '.[] | select(.file == $f) | .command // (.arguments | join(" "))' \
      "$build/compile_commands.json")
    [[ -n $command ]] || { echo "server_option_configure_test: no compile command for $file" >&2; exit 1; }
    if [[ $command != *"-DVEK_DEFAULT_SERVER=\\\"$address\\\""* ]]; then
      echo "server_option_configure_test: $file is not compiled for $address:" >&2
      echo "$command" >&2
      exit 1
    fi
  done
  # The server package's example settings, written at build time.
  grep -rqF -- "-DSERVER=$address" "$build/packaging" ||
    { echo "server_option_configure_test: the example settings are not written for $address" >&2; exit 1; }
}

start=$(date +%s)
configure --server http://127.0.0.1:8123/
expect_address http://127.0.0.1:8123
configure --server=https://league.example
expect_address https://league.example
echo "server_option_configure_test: passed ($(($(date +%s) - start)) s for two configures)"
