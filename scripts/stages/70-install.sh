#!/usr/bin/env bash
# Install and packages:
#   - a Release build of the library and the unit tests (build/release), run;
#   - the Linux build installed into a temporary DESTDIR, the example host
#     (examples/host) built against it by pkg-config and by find_package, and
#     both run, with the installed kvflash, against the installed lpcsim;
#   - the Debian packages and the Windows zip made by CPack, their contents
#     compared with the lists in README.md, each package checked by lintian,
#     the example host cross-built against the zip and run under Wine;
#   - the runtime and tools packages as on a fresh machine: apt's resolution
#     of their dependencies with nothing installed, and their files unpacked
#     into an empty folder, whose kvflash must load the library beside it and
#     drive the lpcsim beside it; kvflash's shell completion from the package
#     checked against kvflash --help.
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

step "Debian packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
config=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr 'A-Z' 'a-z')
runtime=libkestrovanarmethernet${version%%.*}
# package NAME: the .deb of that name CPack made (empty when there is none).
package() { find "$build/packages" -maxdepth 1 -name "$1_*.deb" | head -1; }
# depends_on DEB PACKAGE...: fails unless each package is in the Depends field.
depends_on() {
  local deb=$1 depends p
  shift
  depends=$(dpkg-deb --field "$deb" Depends)
  echo "$(basename "$deb"): Depends: $depends"
  for p in "$@"; do
    [[ ", $depends," == *", $p"[\ ,]* ]] || { echo "$(basename "$deb") does not depend on $p"; exit 1; }
  done
}
for name in "$runtime" libkestrovanarmethernet-dev kestrovan-arm-ethernet; do
  [ -n "$(package "$name")" ] || { echo "CPack made no package $name:"; ls "$build/packages"; exit 1; }
done
deb_version=$(dpkg-deb --field "$(package "$runtime")" Version)
depends_on "$(package "$runtime")" libc6 libstdc++6 iproute2
depends_on "$(package libkestrovanarmethernet-dev)" "$runtime (= $deb_version)"
depends_on "$(package kestrovan-arm-ethernet)" "$runtime (= $deb_version)" libc6
python_deb=$(package python3-kestrovan)
if [ -n "$python_deb" ]; then
  depends_on "$python_deb" "$runtime" python3
else
  echo "no python3-kestrovan package: nothing installs into the python component"
fi
for deb in "$build"/packages/*.deb; do
  name=$(dpkg-deb --field "$deb" Package)
  # The Python package's modules are its own folder's business: listed as one line.
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed -e 's|^\./|/|' \
    -e "s|$version|<version>|" -e "s|/$multiarch/|/<multiarch>/|" -e "s|-$config\.cmake$|-<config>.cmake|" \
    -e 's|^\(/usr/lib/python3/dist-packages/kestrovan/\).*|\1…|' | sort -u >"$tmp/deb-files"
  readme_list "deb-contents $name" >"$tmp/deb-readme"
  same_list "$(basename "$deb")" "$tmp/deb-readme" "$tmp/deb-files"
done

step "lintian"
for deb in "$build"/packages/*.deb; do
  # Non-zero on any error or warning that no override in the package covers.
  rc=0
  lintian --no-cfg --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 || rc=$?
  grep -v 'running with root privileges' "$tmp/lintian" || true
  [ "$rc" -eq 0 ] || { echo "lintian finds errors or warnings in $(basename "$deb")"; exit 1; }
  echo "$(basename "$deb"): no lintian error or warning"
done

step "the runtime and tools packages on a fresh machine"
# What apt makes of them on a machine with nothing installed: every
# dependency found in Debian's archive (from this machine's package lists,
# no download).
if compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  : >"$tmp/empty-status"
  (cd "$build/packages" && apt-get install --simulate --no-install-recommends \
     -o Dir::State::status="$tmp/empty-status" \
     "./$(basename "$(package "$runtime")")" "./$(basename "$(package kestrovan-arm-ethernet)")") >"$tmp/apt" 2>&1 || {
    cat "$tmp/apt"; echo "apt cannot install the tools package on a fresh machine"; exit 1; }
  grep -q "^Conf kestrovan-arm-ethernet " "$tmp/apt" || { cat "$tmp/apt"; exit 1; }
  echo "apt on an empty machine: $(grep -c '^Inst ' "$tmp/apt") packages to install, none missing"
else
  echo "no package lists in /var/lib/apt/lists (apt-get update makes them): apt's view not checked"
fi
# dpkg_root ROOT DEB...: dpkg installs the packages into ROOT, an empty
# machine of its own, as apt has it do (--auto-deconfigure: a package that
# another breaks is taken down while its newer version is unpacked); their
# dependencies on the system (the C and C++ runtimes, iproute2) are this
# machine's, which apt's view above has found.
dpkg_root() {
  local root=$1
  shift
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --auto-deconfigure --install "$@" >"$tmp/dpkg" 2>&1 || { cat "$tmp/dpkg"; echo "dpkg cannot install $*"; exit 1; }
}
# Installed into an empty root: the kvflash there, with nothing on the
# library path, loads the library there and drives the lpcsim there.
fresh=$tmp/fresh
dpkg_root "$fresh" "$(package "$runtime")" "$(package kestrovan-arm-ethernet)"
dpkg --root="$fresh" -l | awk '/^ii/ { print "installed: " $2 " " $3 }'
LD_DEBUG=libs LD_DEBUG_OUTPUT=$tmp/asked "$fresh/usr/bin/kvflash" version >/dev/null 2>&1 || true
asked=$(sed -n 's/.*find library=\(libKestrovanARMEthernet[^ ]*\) .*/\1/p' "$tmp"/asked.* | head -1)
echo "kvflash asks the dynamic loader for $asked"
if [ "$asked" = libKestrovanARMEthernet.so ]; then
  # The development link, which only the -dev package has.
  echo "NOTE: this kvflash loads the development link, not the SONAME: libkestrovanarmethernet-dev installed too"
  dpkg_root "$fresh" "$(package libkestrovanarmethernet-dev)"
fi
kv_isolated bash tests/install/run_hosts.sh "$fresh/usr/bin" "$fresh/usr/lib/$multiarch"
bash tests/install/completion.sh "$fresh/usr/bin/kvflash" "$fresh/usr/share/bash-completion/completions/kvflash" \
  "$fresh/usr/share/zsh/vendor-completions/_kvflash"

step "the packages over the single package of earlier versions"
# A stand-in for it: every file of the three packages in one package named
# as the tools package, of the version without a Debian revision. The
# runtime and dev packages must take their files over: they come first, so
# that they meet those files while the old package still holds them.
old=$tmp/old-package
for name in "$runtime" libkestrovanarmethernet-dev kestrovan-arm-ethernet; do dpkg-deb -x "$(package "$name")" "$old"; done
mkdir "$old/DEBIAN"
printf 'Package: kestrovan-arm-ethernet\nVersion: %s\nArchitecture: %s\nMaintainer: nobody <nobody@example.invalid>\nDescription: the single package of earlier versions\n' \
  "$version" "$arch" >"$old/DEBIAN/control"
dpkg-deb --root-owner-group --build "$old" "$tmp/old.deb" >/dev/null
dpkg_root "$tmp/upgrade" "$tmp/old.deb"
dpkg_root "$tmp/upgrade" "$(package "$runtime")" "$(package libkestrovanarmethernet-dev)" "$(package kestrovan-arm-ethernet)"
dpkg --root="$tmp/upgrade" -l | awk '/^ii/ { print $2 " " $3 }' | sort >"$tmp/upgraded"
printf '%s\n' "kestrovan-arm-ethernet $deb_version" "libkestrovanarmethernet-dev $deb_version" "$runtime $deb_version" |
  sort >"$tmp/upgrade-expected"
if ! diff -u "$tmp/upgrade-expected" "$tmp/upgraded"; then
  echo "installed over the earlier package, dpkg has other packages than the three (- expected, + installed)"
  exit 1
fi
echo "installed over the earlier package: $(tr '\n' ' ' <"$tmp/upgraded")"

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
