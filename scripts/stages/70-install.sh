#!/usr/bin/env bash
# Install and packages:
#   - a Release build of the library and the unit tests (build/release), run;
#   - the Linux build installed into a temporary DESTDIR, the example host
#     (examples/host) built against it by pkg-config and by find_package, and
#     both run, with the installed kvflash, against the installed lpcsim;
#   - the Debian package and the Windows zip made by CPack, their contents
#     compared with the lists in README.md, and the example host cross-built
#     against the zip and run under Wine.
# Needs the Linux build (build/) and the Windows build of stage 40 (build/windows).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

kv_need_packages $KV_INSTALL_PACKAGES

root=$PWD
build=${KV_BUILD:-$root/build}
win=${KV_WINDOWS_BUILD:-$root/build/windows}
started=$(date +%s)
step() { echo "-- $* ($(( $(date +%s) - started )) s)"; }

tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

step "Release build of the library and the unit tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(kv_jobs)" --target KestrovanARMEthernet kv_unit_tests
kv_isolated build/release/tests/kv_unit_tests --gtest_brief=1

step "install into a temporary DESTDIR"
dest=$tmp/root
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
usr=$dest/usr
pc=$(find "$usr" -name kestrovan-arm-ethernet.pc)
libdir=$(dirname "$(dirname "$pc")")
version=$(sed -n 's/^Version: //p' "$pc")
soname=$(readelf -d "$libdir/libKestrovanARMEthernet.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
echo "library $soname, version $version"
[ "$soname" = "libKestrovanARMEthernet.so.${version%%.*}" ] || { echo "SONAME is '$soname'"; exit 1; }
if [ ! -f "$libdir/libKestrovanARMEthernet.so.$version" ] || [ ! -L "$libdir/$soname" ]; then
  echo "the library is not installed as libKestrovanARMEthernet.so.$version with the link $soname"
  exit 1
fi

step "example host by pkg-config"
PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
  pkg-config --cflags --libs kestrovan-arm-ethernet >"$tmp/pc-flags"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/host/kv_host.c $(cat "$tmp/pc-flags") \
  -o "$tmp/kv_host-pkg-config"

step "example host by find_package"
cmake -S examples/host -B "$tmp/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
found=$(sed -n 's/^KestrovanARMEthernet_DIR:PATH=//p' "$tmp/host-cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/KestrovanARMEthernet" ] || { echo "find_package found '$found'"; exit 1; }
cmake --build "$tmp/host-cmake" >/dev/null

# readme_list MARKER: the lines of the fenced block after <!-- MARKER --> in README.md.
readme_list() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' README.md | sort
}
# same_list WHAT EXPECTED ACTUAL: fails with the difference when the lists differ.
same_list() {
  if diff -u "$2" "$3" >"$tmp/diff"; then
    echo "$1: $(wc -l <"$3") files, as the README lists"
  else
    echo "$1 differs from the README's list (- README, + package):"
    cat "$tmp/diff"
    return 1
  fi
}

step "Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/packages/kestrovan-arm-ethernet_${version}_$(dpkg --print-architecture).deb
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for package in libc6 libstdc++6 iproute2; do
  [[ ", $depends" == *", $package"* ]] || { echo "the package does not depend on $package"; exit 1; }
done
config=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr 'A-Z' 'a-z')
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed -e 's|^\./|/|' \
  -e "s|$version|<version>|" -e "s|-$config\.cmake$|-<config>.cmake|" | sort >"$tmp/deb-files"
readme_list deb-contents >"$tmp/deb-readme"
same_list "$(basename "$deb")" "$tmp/deb-readme" "$tmp/deb-files"

step "Windows zip"
if [ ! -f "$win/CPackConfig.cmake" ]; then
  echo "no Windows build in $win: scripts/stages/40-windows.sh makes it"
  exit 1
fi
cmake --build "$win" -j "$(kv_jobs)" >/dev/null
(cd "$win" && cpack -G ZIP >/dev/null)
zip=$win/packages/KestrovanARMEthernet-$version-win32.zip
top=KestrovanARMEthernet-$version-win32
unzip -Z1 "$zip" | grep -v '/$' | sed -e "s|^$top/||" | sort >"$tmp/zip-files"
readme_list zip-contents >"$tmp/zip-readme"
same_list "$(basename "$zip")" "$tmp/zip-readme" "$tmp/zip-files"

step "example host by the zip's header and import library"
unzip -q "$zip" -d "$tmp/zip"
z=$tmp/zip/$top
i686-w64-mingw32-gcc-win32 -std=c11 -Wall -Wextra -Wpedantic -Werror -I "$z/include" examples/host/kv_host.c \
  -L "$z/lib" -lKestrovanARMEthernet -o "$z/bin/kv_host.exe"

step "the hosts against the installed lpcsim (the Windows one under Wine, beside the zip's DLL)"
. tests/windows/wine.sh
kv_wine_prefix "$win/wineprefix"
kv_isolated bash tests/install/run_hosts.sh "$usr/bin" "$libdir" \
  "$tmp/kv_host-pkg-config" "$tmp/host-cmake/kv_host" "$z/bin/kv_host.exe"

step "done"
