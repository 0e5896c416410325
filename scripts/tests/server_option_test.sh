#!/usr/bin/env bash
# scripts/server-option on a table of argument lists: the CMake arguments it
# sets, or its exit status and message. Argument: the source folder.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Sources the script as the package scripts do, in a subshell (it exits on a
# refusal), with VEK_PACKAGE_NO_BUILD as given in $1; prints cmake_args one
# to a line.
run() {
  local no_build=$1
  shift
  (
    if [[ -n $no_build ]]; then export VEK_PACKAGE_NO_BUILD=$no_build; else unset VEK_PACKAGE_NO_BUILD; fi
    # shellcheck source=scripts/server-option
    source "$root/scripts/server-option"
    if ((${#cmake_args[@]})); then printf '%s\n' "${cmake_args[@]}"; fi
  ) >"$scratch/out" 2>"$scratch/err"
}

failures=0
# check NAME NO_BUILD STATUS OUT ERR -- ARGS...: OUT is the lines of
# cmake_args (joined by |), ERR a text the message must contain.
check() {
  local name=$1 no_build=$2 status=$3 out=$4 err=$5
  shift 6
  local got=0
  run "$no_build" "$@" || got=$?
  local got_out
  got_out=$(paste -sd '|' "$scratch/out")
  if [[ $got != "$status" || $got_out != "$out" ]] ||
    { [[ -n $err ]] && ! grep -qF -- "$err" "$scratch/err"; }; then
    echo "FAIL $name: status $got (expected $status), cmake_args \"$got_out\" (expected \"$out\")" >&2
    sed 's/^/  stderr: /' "$scratch/err" >&2
    failures=$((failures + 1))
  fi
}

S=-DVEK_DEFAULT_SERVER=
ADDRESS="is not an address like https://league.example"
#     name                                   no_build status cmake_args                                   message
check "no arguments"                         ""  0 ""                                                ""                    --
check "--server URL"                         ""  0 "${S}https://league.example"                      "built for https://league.example" -- --server https://league.example
check "--server=URL"                         ""  0 "${S}https://league.example"                      "built for https://league.example" -- --server=https://league.example
check "trailing slash removed"               ""  0 "${S}https://league.example"                      ""                    -- --server https://league.example/
check "http, an address and a port"          ""  0 "${S}http://127.0.0.1:8080"                       ""                    -- --server=http://127.0.0.1:8080/
check "a hyphen and subdomains"               ""  0 "${S}https://vek-league.games.example"            ""                    -- --server https://vek-league.games.example
check "IPv6 and a port"                      ""  0 "${S}http://[::1]:8080"                           ""                    -- --server 'http://[::1]:8080/'
check "others passed through in order"       ""  0 "-DVEK_SANITIZE=ON|${S}https://a.example|-DVEK_BENCH=OFF|two words" "" -- -DVEK_SANITIZE=ON --server https://a.example -DVEK_BENCH=OFF "two words"
check "no build, no --server"                1   0 "-DVEK_BENCH=OFF"                                  ""                    -- -DVEK_BENCH=OFF
check "no build set to 0"                    0   0 "${S}https://league.example"                      ""                    -- --server https://league.example
check "missing value"                        ""  2 ""                                                "--server needs the league's address" -- --server
check "empty value"                          ""  2 ""                                                "$ADDRESS"            -- --server=
check "an option as the value"               ""  2 ""                                                "$ADDRESS"            -- --server -DVEK_BENCH=OFF
check "ftp"                                  ""  2 ""                                                "$ADDRESS"            -- --server ftp://league.example
check "no scheme"                            ""  2 ""                                                "$ADDRESS"            -- --server league.example
check "no host"                              ""  2 ""                                                "$ADDRESS"            -- --server https://
check "a path after the host"                ""  2 ""                                                "$ADDRESS"            -- --server https://league.example/season2
check "two trailing slashes"                 ""  2 ""                                                "$ADDRESS"            -- --server https://league.example//
check "a space"                              ""  2 ""                                                "$ADDRESS"            -- --server "https://league .example"
check "a tab"                                ""  2 ""                                                "$ADDRESS"            -- --server=$'https://league.example\t'
check "a line break"                         ""  2 ""                                                "$ADDRESS"            -- --server $'https://league.example\nx'
check "a quote (breaks the C string)"        ""  2 ""                                                "$ADDRESS"            -- --server 'https://a".example'
check "a semicolon (a CMake list)"           ""  2 ""                                                "$ADDRESS"            -- --server 'https://a;b.example'
check "a query"                              ""  2 ""                                                "$ADDRESS"            -- --server 'https://league.example?x=1'
check "a fragment"                           ""  2 ""                                                "$ADDRESS"            -- --server 'https://league.example#x'
check "a backslash"                          ""  2 ""                                                "$ADDRESS"            -- --server 'https://league.example\x'
check "a port that is no number"             ""  2 ""                                                "$ADDRESS"            -- --server https://league.example:http
check "with VEK_PACKAGE_NO_BUILD=1"          1   2 ""                                                "--server needs a build" -- --server https://league.example
check "refused after others"                 ""  2 ""                                                "$ADDRESS"            -- -DVEK_BENCH=OFF --server ftp://x
if ((failures)); then
  echo "server_option_test: $failures case(s) failed" >&2
  exit 1
fi
echo "server_option_test: all cases passed"
