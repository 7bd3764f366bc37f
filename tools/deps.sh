#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs, quietly and only when missing, the Debian packages named as
# arguments. Sourced or run by the other scripts.
set -euo pipefail
missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another package manager (a fresh machine's own updates, another of these
# scripts) may hold the dpkg lock: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
if ! $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    $sudo apt-get "${lock[@]}" update -qq >/dev/null
    $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
