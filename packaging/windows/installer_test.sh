#!/usr/bin/env bash
# Installs the Windows installer silently into a Wine prefix of its own
# (made fresh, not copied from the build's, which the tests beside this one
# use and write a player's folder in meanwhile): checks the files, the Start Menu shortcut and the
# registry entries, runs the installed uploader, checks that an install over
# a running copy is refused and that one over a stopped copy works, then
# uninstalls and checks that all but the player's settings, state and log is
# gone; /PURGE removes those too. Runs in a network of its own, so that the
# uploader's fixed ports are free whatever else runs on the machine.
# Arguments: source folder, Windows build folder, installer, version.
set -euo pipefail
root=$1
build=$2
setup=$3
version=$4
fail() { echo "installer_test: $*" >&2; exit 1; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# shellcheck source=../../scripts/own-network
source "$root/scripts/own-network"
if ! own_network "$0" "$@" && { port_taken 49721 || port_taken 49722; }; then
  echo "installer_test: skipped: no network of its own, and port 49721 or 49722 is taken"
  exit 77
fi
[[ -f "$setup" ]] || fail "no $setup: build the target windows_dist (scripts/package-windows)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vek-installer.XXXXXX")
# The prefix is prepared in $scratch/wine-prefix.
# shellcheck source=../../scripts/wine-prefix
build=$scratch source "$root/scripts/wine-prefix"
# A Wine server for this prefix for the whole run; its services start here,
# with no pipe of the caller's to hold open.
trap 'wineserver --kill >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
wineserver --persistent=60 >/dev/null 2>&1 </dev/null
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null

profile_win=$(wine cmd.exe /c echo %USERPROFILE% </dev/null | tr -d '\r')  # C:\users\NAME
profile=$WINEPREFIX/drive_c/users/${profile_win##*\\}
instdir="$profile/AppData/Local/Programs/VornEK Uploader"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VornEK 업로더.lnk"
appdata=$profile/AppData/Roaming/VornEK_Uploader
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VornEK_Uploader'
# The install folder as a .reg file writes it.
instdir_reg="${profile_win//\\/\\\\}\\\\AppData\\\\Local\\\\Programs\\\\VornEK Uploader"

# A key's values as lines of a .reg file (UTF-8); nothing when it is missing.
reg_lines() {
  local out=$scratch/export.reg
  rm -f "$out"
  wine reg export "$1" "Z:${out//\//\\}" /y >/dev/null 2>&1 </dev/null || true
  [[ -f "$out" ]] && iconv -f UTF-16 -t UTF-8 "$out" | tr -d '\r' | grep '^"'
  return 0
}
run_installer() {  # expected exit code
  local status=0
  wine "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
  [[ $status == "$1" ]] || fail "installer exited with $status, not $1"
}
uninstall() {  # arguments of the uninstaller
  wine "$instdir/uninstall.exe" /S "$@" </dev/null >/dev/null 2>&1 || fail "uninstaller failed"
  # It runs on from a copy in the temporary folder; the install folder goes last.
  for _ in $(seq 300); do
    [[ -e "$instdir" ]] || return 0
    sleep 0.1
  done
  fail "install folder left after uninstall: $(ls "$instdir")"
}

# Install.
run_installer 0
for f in vornek_uploader.exe vornek_uploader.ico uninstall.exe; do
  [[ -f "$instdir/$f" ]] || fail "missing $f"
done
cmp -s "$instdir/vornek_uploader.exe" "$build/bin/vornek_uploader.exe" || fail "installed exe differs"
[[ -f "$shortcut" ]] || fail "no Start Menu shortcut"
run_value="\"VornEK_Uploader\"=\"\\\"$instdir_reg\\\\vornek_uploader.exe\\\"\""
grep -qxF "$run_value" <(reg_lines "$run_key") || fail "no Run value $run_value"
uninstall_values=$(reg_lines "$uninstall_key")
for line in \
  '"DisplayName"="VornEK 업로더"' \
  "\"DisplayVersion\"=\"$version\"" \
  '"Publisher"="VornEK league"' \
  "\"InstallLocation\"=\"$instdir_reg\"" \
  "\"DisplayIcon\"=\"$instdir_reg\\\\vornek_uploader.ico\"" \
  "\"UninstallString\"=\"\\\"$instdir_reg\\\\uninstall.exe\\\"\"" \
  "\"QuietUninstallString\"=\"\\\"$instdir_reg\\\\uninstall.exe\\\" /S\"" \
  '"NoModify"=dword:00000001' \
  '"NoRepair"=dword:00000001'; do
  grep -qxF "$line" <<<"$uninstall_values" || fail "Uninstall key lacks $line: $uninstall_values"
done

# The installed program runs; under Wine there is no replay folder.
where=$(wine "$instdir/vornek_uploader.exe" --where </dev/null 2>&1 | tr -d '\r')
[[ "$where" == "리플 폴더 못 찾음" ]] || fail "unexpected --where output: $where"
[[ -f "$appdata/client.log" ]] || fail "no log written"

# A copy running in the console holds the instance port: a silent install
# over it stops with exit code 2; once it has quit, the install goes on.
config=$'{\n  "server_url": "http://127.0.0.1:9",\n  "replay_dir": ""\n}'
printf '%s' "$config" >"$appdata/config.json"
wine "$instdir/vornek_uploader.exe" --console </dev/null >"$scratch/console.out" 2>&1 &
running=$!
for _ in $(seq 300); do
  port_taken 49721 && break
  sleep 0.1
done
port_taken 49721 || fail "the console copy did not start: $(cat "$scratch/console.out")"
run_installer 2
kill "$running"
wait "$running" || true
for _ in $(seq 100); do
  port_taken 49721 || break
  sleep 0.1
done
run_installer 0

# Uninstall: the program, shortcut and registry entries go; the player's
# folder stays as it was.
uninstall
[[ ! -e "$shortcut" ]] || fail "shortcut left"
[[ -z "$(reg_lines "$run_key" | grep VornEK_Uploader)" ]] || fail "Run value left"
[[ -z "$(reg_lines "$uninstall_key")" ]] || fail "Uninstall key left"
[[ "$(cat "$appdata/config.json")" == "$config" && -f "$appdata/client.log" ]] ||
  fail "the settings or the log did not survive the uninstall"

# Asked for, the uninstaller removes the player's folder too.
run_installer 0
uninstall /PURGE
[[ ! -e "$appdata" ]] || fail "the player's folder survived /PURGE"

echo "installer_test: $(basename "$setup") installs, refuses a running copy and uninstalls"
