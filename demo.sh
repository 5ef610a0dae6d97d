#!/usr/bin/env bash
# Installs what is missing, builds, and shows the driver at work.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/lib.sh

kv_need_packages $KV_BASE_PACKAGES
echo "== building"
kv_build >/dev/null
echo "== the driver, loaded as a host loads it"
./build/tools/kvflash/kvflash devices
