# Sourced by the stages that run Windows programs under Wine.
#
# kv_wine_prefix DIR: exports the environment for a 32-bit Wine prefix in DIR
# (inside the build tree) and makes the prefix once; later calls reuse it.
# No display, no dialogs, no installers for Mono or Gecko.
kv_wine_prefix() {
  export WINEPREFIX=$1
  export WINEARCH=win32
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  [ -f "$WINEPREFIX/.kv-ready" ] && return 0
  echo "-- preparing the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  if ! wineboot -i >/dev/null 2>&1; then
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || { echo "wineboot failed for $WINEPREFIX" >&2; return 1; }
  fi
  wineserver -w
  touch "$WINEPREFIX/.kv-ready"
}
