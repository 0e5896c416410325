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
# The example works as read: its manifest names the version built, and its
# season has begun and has no end.
version=$("$bin/vek_league_server" --version | cut -d' ' -f2)
grep -qF "\"version\": \"$version\"" out.txt || { cat out.txt; echo "league_test: no manifest of $version" >&2; exit 1; }
start=$(sed -n 's/.*"start": "\([^"]*\)".*/\1/p' league.json)
[[ -n "$start" && $(date -d "$start" +%s) -le $(date +%s) ]] && ! grep -q '"end"' league.json ||
  { echo "league_test: the example's season is not under way" >&2; exit 1; }
grep -qE '^vek_games_stored 0$' out.txt || { cat out.txt; echo "league_test: no gauges" >&2; exit 1; }
# Moderation: nothing removed yet, an unknown key refused and the league
# left as it was (the gauge above, read afterwards, still counts no game).
! grep -q '"game_key"' out.txt || { cat out.txt; echo "league_test: removals listed" >&2; exit 1; }
grep -q 'no game no-such-key' out.txt && grep -qx 'exit status 1' out.txt ||
  { cat out.txt; echo "league_test: an unknown key was not refused" >&2; exit 1; }
# The backup is a league of its own, taken while the server ran.
grep -q 'backed up sqlite:league.db to league-backup.db' out.txt &&
  "$bin/vek_league_server" --db sqlite:league-backup.db --list-removed >/dev/null ||
  { cat out.txt; echo "league_test: no backup" >&2; exit 1; }
# Both proxy examples refuse /metrics from outside (docs/proxy_test.sh runs
# each in front of the server, where nginx or Caddy is installed).
awk '/^```nginx$/ { n = 1; next } /^```$/ { n = 0 } n' "$guide" | grep -q 'location = /metrics' ||
  { echo "league_test: the nginx example publishes /metrics" >&2; exit 1; }
awk '/^```caddy$/ { n = 1; next } /^```$/ { n = 0 } n' "$guide" | grep -q 'respond /metrics 404' ||
  { echo "league_test: the Caddy example publishes /metrics" >&2; exit 1; }
echo "league_test: $(grep -c . guide.sh) lines of the guide ran"
