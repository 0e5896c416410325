#!/usr/bin/env bash
# Runs the organiser's guide: its settings block (```json league.json) is
# written to a folder of its own, and its ```sh test blocks run there in
# order as one script, against the built programs, in a network of its own
# (the guide's port 8080 is then free). Arguments: the guide, the build's
# bin/ folder.
set -euo pipefail
guide=$(realpath "$1")
bin=$(cd "$2" && pwd)
# shellcheck source=../scripts/own-network
source "$(dirname "$0")/../scripts/own-network"
own_network "$0" "$@" || { echo "league_test: no network of its own (unshare --net failed)" >&2; exit 1; }
scratch=$(mktemp -d)
pg=""
cleanup() {
  if [[ -n "$pg" ]]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$pg/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$pg"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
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
# The move to PostgreSQL: the guide's --copy-to command, on this folder's
# league and settings, into an empty database of a cluster of the test's own
# made as the guide says (its owner without a password: the cluster trusts
# local connections).
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ $(id -u) == 0 && -x "$pgbin/initdb" ]] && id postgres >/dev/null 2>&1; then
  grep -q 'createuser --pwprompt league' "$guide" && grep -q 'createdb --owner=league league' "$guide" ||
    { echo "league_test: the guide no longer says how to create the database" >&2; exit 1; }
  pg=$(mktemp -d)
  chown postgres: "$pg"
  as_pg() { runuser -u postgres -- "$@" >>"$pg/setup.log" 2>&1; }
  as_pg "$pgbin/initdb" -D "$pg/data" -U postgres -A trust -E UTF8 --no-locale --no-sync
  printf "listen_addresses = ''\nunix_socket_directories = '%s'\n" "$pg" >>"$pg/data/postgresql.conf"
  as_pg "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w start
  as_pg "$pgbin/createuser" -h "$pg" league
  as_pg "$pgbin/createdb" -h "$pg" --owner=league league
  copy=$(awk '/^```sh$/ { n = 1; next } /^```$/ { n = 0 } n' "$guide" |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | grep -e '--copy-to')
  copy=${copy#sudo -u vek-league }
  copy=${copy//sqlite:\/var\/lib\/vek-league\/league.db/sqlite:league.db}
  copy=${copy//\/etc\/vek-league\/league.json/league.json}
  copy=${copy//postgresql:\/\/league@db.example\/league/postgresql:\/\/league@\/league?host=$pg}
  [[ $copy == "vek_league_server --db sqlite:league.db --config league.json --copy-to postgresql://league@/league?host=$pg" ]] ||
    { echo "league_test: unexpected --copy-to command: $copy" >&2; exit 1; }
  PATH="$bin:$PATH" bash -euo pipefail -c "$copy" >copy.txt 2>&1 && grep -q 'checked the copy' copy.txt ||
    { cat copy.txt; echo "league_test: the guide's --copy-to failed" >&2; exit 1; }
  # The copy is a league a server starts on.
  "$bin/vek_league_server" --db "postgresql://league@/league?host=$pg" --list-removed >/dev/null ||
    { echo "league_test: the copy does not open" >&2; exit 1; }
else
  echo "league_test: --copy-to not run: needs root, a postgres user and PostgreSQL's initdb"
fi
echo "league_test: $(grep -c . guide.sh) lines of the guide ran"
