#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user gets them: built with dpkg-buildpackage from
# a clean clone of HEAD, checked by lintian with the source package (no
# error, no warning), unpacked
# into a scratch root with dpkg -x (the machine's packages stay as they
# are), and used there by one host built through pkg-config and one through
# find_package: a timer rings, a sleep returns.
# usage: tests/package.sh [SCRATCH_DIR]   (default: build/package)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-$repo/build/package}
rm -rf "$scratch"
mkdir -p "$scratch"
# shellcheck source=consumers/hosts.sh
source "$repo/tests/consumers/hosts.sh"

git clone --quiet "$repo" "$scratch/libwakeq"
(cd "$scratch/libwakeq" && quiet dpkg-buildpackage -us -uc -b)
(cd "$scratch" && ls ./*.deb)
# The source package too, from a clone of its own (the build leaves files).
git clone --quiet "$repo" "$scratch/source/libwakeq"
(cd "$scratch/source" && quiet dpkg-source -b libwakeq)

# Informational tags are shown; errors and warnings fail the run.
lintian --info --fail-on error,warning "$scratch"/*.changes "$scratch"/source/*.dsc

root=$scratch/root
for deb in "$scratch"/libwakeq0_*.deb "$scratch"/libpxwrap0_*.deb "$scratch"/libwakeq-dev_*.deb; do
  dpkg -x "$deb" "$root"
done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake_host "$root/usr" "$scratch/cmake-host"
grep -qx 'prefix=/usr' "$libdir/pkgconfig/wakeq.pc" || { echo "package: wakeq.pc does not say prefix=/usr" >&2; exit 1; }
pkg_config_host "$libdir/pkgconfig" "$scratch/pc-host" "$root"
examples_host "$root/usr/share/doc/libwakeq-dev/examples" "$root/usr" "$scratch/examples"
echo "package: built, lintian clean, find_package and pkg-config hosts and the packaged examples ran against the unpacked packages"
