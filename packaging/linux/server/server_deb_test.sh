#!/usr/bin/env bash
# Builds the league server's package with scripts/package-linux, installs it
# with dpkg into a root of its own (maintainer scripts outside a chroot, on
# that root), checks its files, user and conffile, verifies the unit, runs
# the unit's own command as the package's user on the example settings
# (in private mount and network namespaces, where the package's root is laid
# over /etc, /usr and /var/lib and port 8080 is free), then purges it.
set -euo pipefail
root=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "server_deb_test: $*" >&2; exit 1; }
if [[ $(id -u) != 0 ]]; then
  echo "server_deb_test: skipped: dpkg, mount and setpriv need root"
  exit 77
fi

deb=$(VEK_BUILD_DIR="$build" VEK_PACKAGE_NO_BUILD=1 "$root/scripts/package-linux" | grep '/vek-league-server_')
version=$(sed -n 's/^project(vornek LANGUAGES CXX VERSION \([0-9.]*\))$/\1/p' "$root/CMakeLists.txt")
[[ "$(basename "$deb")" == "vek-league-server_${version}_amd64.deb" ]] || fail "package named $deb"

target=$scratch/root
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/status"
dpkg_root() {
  # The libraries and systemd of the machine stand in for the root's own.
  dpkg --root="$target" --force-script-chrootless --force-depends "$@"
}
dpkg_root -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }

for f in usr/bin/vek_league_server etc/vek-league/league.json lib/systemd/system/vek-league-server.service \
         usr/lib/sysusers.d/vek-league.conf usr/lib/tmpfiles.d/vek-league.conf; do
  [[ -f "$target/$f" ]] || fail "missing $f"
done
[[ -d "$target/etc/vek-league/files" ]] || fail "missing /etc/vek-league/files/"
dpkg-query --root="$target" -s vek-league-server | grep -q '^ /etc/vek-league/league.json [0-9a-f]*$' ||
  fail "league.json is not a conffile"
uid=$(awk -F: '$1 == "vek-league" {print $3}' "$target/etc/passwd")
[[ -n "$uid" && "$uid" -lt 1000 ]] || fail "no system user vek-league"
[[ "$(stat -c '%u %a' "$target/var/lib/vek-league")" == "$uid 750" ]] ||
  fail "/var/lib/vek-league is not the user's own: $(stat -c '%u %a' "$target/var/lib/vek-league")"
# The example: a season begun by today with no end, the manifest of this build.
jq -e --arg v "$version" '.manifest.version == $v and (.season | has("end") | not)' \
  "$target/etc/vek-league/league.json" >/dev/null || fail "unexpected example settings"

unit=$target/lib/systemd/system/vek-league-server.service
# The command as systemd runs it: continuation lines joined, no quoting in it.
exec_start=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$unit" | sed -n 's/^ExecStart=//p')

cat >"$scratch/inside.sh" <<'INSIDE'
set -euo pipefail
target=$1 unit=$2 exec_start=$3 version=$4
for d in etc usr var/lib; do
  mount -t overlay overlay -o "lowerdir=$target/$d:/$d" "/$d"
done
mount --bind "$target/var/lib/vek-league" /var/lib/vek-league
ip link set lo up
systemd-analyze verify "$unit"
cd /var/lib/vek-league
setpriv --reuid=vek-league --regid=vek-league --clear-groups -- $exec_start 2>server.log &
server=$!
for _ in $(seq 100); do
  curl -fsS http://127.0.0.1:8080/healthz >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS http://127.0.0.1:8080/healthz
curl -fsS http://127.0.0.1:8080/uploader/version.json | jq -e --arg v "$version" '.version == $v' >/dev/null
kill -TERM $server
wait $server
stat -c '%U' league.db
INSIDE
out=$(unshare --mount --net bash "$scratch/inside.sh" "$target" "$unit" "$exec_start" "$version" 2>&1) ||
  { echo "$out"; cat "$target/var/lib/vek-league/server.log" 2>/dev/null; fail "the unit's command did not serve"; }
[[ "$out" == $'ok\nvek-league' ]] || fail "unexpected run: $out"

dpkg_root --purge vek-league-server >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "purge failed"; }
for f in usr/bin/vek_league_server etc/vek-league/league.json lib/systemd/system/vek-league-server.service; do
  [[ ! -e "$target/$f" ]] || fail "$f left after purge"
done
[[ -f "$target/var/lib/vek-league/league.db" ]] || fail "purge removed the league's games"
echo "server_deb_test: $(basename "$deb") installs, serves as vek-league and is purged"
