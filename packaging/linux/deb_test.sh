#!/usr/bin/env bash
# Builds the Debian package with scripts/package-linux, installs it into a
# scratch root, checks its files and fields, runs the installed uploader, and
# removes it again.
set -euo pipefail
root=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

deb=$(VEK_BUILD_DIR="$build" VEK_PACKAGE_NO_BUILD=1 "$root/scripts/package-linux" | grep '/vornek-uploader_')
fail() { echo "deb_test: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/vornek_uploader usr/bin/vek_parse usr/bin/vek_parse_lines \
         usr/share/applications/vornek_uploader.desktop \
         etc/xdg/autostart/vornek_uploader.desktop \
         usr/share/icons/hicolor/64x64/apps/vornek_uploader.png \
         usr/share/icons/hicolor/256x256/apps/vornek_uploader.png; do
  [[ -f "$scratch/root/$f" ]] || fail "missing $f"
done
# The PNG header's width and height.
size=$(od -An -tx1 -j16 -N8 "$scratch/root/usr/share/icons/hicolor/256x256/apps/vornek_uploader.png" | tr -d ' \n')
[[ "$size" == 0000010000000100 ]] || fail "the large icon is not 256 x 256 ($size)"
grep -qx 'Exec=vornek_uploader' "$scratch/root/usr/share/applications/vornek_uploader.desktop" ||
  fail "desktop entry without its command"

version=$(sed -n 's/^project(vornek LANGUAGES CXX VERSION \([0-9.]*\))$/\1/p' "$root/CMakeLists.txt")
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libcurl4 zlib1g xdg-utils fonts-nanum; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# The installed program runs from its installed path.
home="$scratch/home"
mkdir -p "$home"
out=$(env -i HOME="$home" PATH=/usr/bin:/bin "$scratch/root/usr/bin/vornek_uploader" --where)
[[ "$out" == "리플 폴더 못 찾음" ]] || fail "unexpected --where output: $out"
[[ -f "$home/VornEK_Uploader/client.log" ]] || fail "no log written"

rm -rf "$scratch/root"
[[ ! -e "$scratch/root" ]] || fail "scratch root not removed"
echo "deb_test: $(basename "$deb") installs, runs and is removed"
