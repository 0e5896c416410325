#!/usr/bin/env bash
# Runs the organiser's guide: its settings block (```json league.json) is
# written to a folder of its own, and its ```sh test blocks run there in
# order as one script, against the built programs, in a network of its own
# (the guide's port 8080 is then free). Arguments: the guide, the build's
# bin/ folder.
set -euo pipefail
guide=$1
bin=$(cd "$2" && pwd)
if [[ -z "${VEK_OWN_NETWORK:-}" ]]; then
  exec env VEK_OWN_NETWORK=1 unshare --net -- "$0" "$@"
fi
ip link set lo up
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
awk -v dir="$scratch" '
  /^```sh test$/ { out = dir "/guide.sh"; next }
  /^```json league.json$/ { out = dir "/league.json"; printf "" > out; next }
  /^```/ { out = ""; next }
  out != "" { print >> out }
' "$guide"
[[ -s "$scratch/guide.sh" && -s "$scratch/league.json" ]] || { echo "league_test: no runnable blocks" >&2; exit 1; }
cd "$scratch"
if ! PATH="$bin:$PATH" bash -euo pipefail guide.sh >out.txt 2>&1; then
  cat out.txt
  [[ -f server.log ]] && cat server.log
  echo "league_test: the guide's commands failed" >&2
  exit 1
fi
# What the guide says they show.
grep -qx 'ok' out.txt || { cat out.txt; echo "league_test: no healthz" >&2; exit 1; }
grep -q '"version": "1.3"' out.txt || { cat out.txt; echo "league_test: no manifest" >&2; exit 1; }
grep -qE '^vek_games_stored 0$' out.txt || { cat out.txt; echo "league_test: no gauges" >&2; exit 1; }
# Both proxy examples refuse /metrics from outside (nginx and Caddy are not
# installed here: Debian's nginx package would start a server on port 80).
awk '/^```nginx$/ { n = 1; next } /^```$/ { n = 0 } n' "$guide" | grep -q 'location = /metrics' ||
  { echo "league_test: the nginx example publishes /metrics" >&2; exit 1; }
awk '/^```caddy$/ { n = 1; next } /^```$/ { n = 0 } n' "$guide" | grep -q 'respond /metrics 404' ||
  { echo "league_test: the Caddy example publishes /metrics" >&2; exit 1; }
echo "league_test: $(grep -c . guide.sh) lines of the guide ran"
