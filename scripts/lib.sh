# Shared by test.sh and demo.sh: install what a fresh Debian machine lacks.

kv_missing_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

# kv_need_packages [--i386] PACKAGE...: installs the packages that are missing,
# as root directly, else with sudo, else says what to run and fails.
kv_need_packages() {
  local i386=0
  if [ "${1:-}" = "--i386" ]; then i386=1; shift; fi
  local missing
  missing=$(kv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo="sudo"
    else
      echo "These packages are missing: $missing" >&2
      [ "$i386" = 1 ] && echo "  sudo dpkg --add-architecture i386" >&2
      echo "Install them with:" >&2
      echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
      return 1
    fi
  fi
  echo "== installing: $missing"
  if [ "$i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

KV_BASE_PACKAGES="cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest srecord iproute2 binutils libcli11-dev nlohmann-json3-dev"
# What the stages of scripts/stages/ need beyond the base: test.sh installs
# them all before it runs the stages, each in a network namespace of its own.
KV_FUZZ_PACKAGES="clang libclang-rt-dev"
KV_WINDOWS_PACKAGES="g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386"
KV_VALGRIND_PACKAGES="valgrind"
KV_INSTALL_PACKAGES="pkgconf dpkg-dev file unzip lintian bash-completion zsh"
KV_PYTHON_PACKAGES="python3-pytest python3-build python3-setuptools python3-wheel python3-venv python3-mypy"

kv_jobs() { nproc 2>/dev/null || echo 2; }

kv_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(kv_jobs)"
}

# kv_isolated COMMAND...: runs the command in a network namespace of its own
# when this machine allows it (root with unshare), so that the simulated
# targets, the driver's port 41825 and its neighbour-table entries stay inside
# the test run; elsewhere runs it as it is.
kv_isolated() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    unshare -n -- sh -c 'ip link set lo up && exec "$@"' kv_isolated "$@"
  else
    "$@"
  fi
}
