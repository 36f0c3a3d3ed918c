#!/bin/sh
# Installs the Debian packages the build, tests and tools need, only those missing.
# Usage: scripts/setup.sh [fuzz|bench]
set -eu
pkgs="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
zlib1g-dev libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev
imagemagick python3-pil netpbm libtiff-tools libimage-exiftool-perl libjpeg-turbo-progs"
if [ "${1:-}" = fuzz ]; then pkgs="$pkgs clang libclang-rt-14-dev"; fi
if [ "${1:-}" = bench ]; then pkgs="$pkgs libvips-dev"; fi
# Rescaling, quantizer and dithering oracles (numpy, vips reduce); Wu timed against libimagequant.
pkgs="$pkgs python3-numpy libvips-tools"
if [ "${1:-}" = bench ]; then pkgs="$pkgs libimagequant-dev"; fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
