#!/bin/sh
# Installs the Debian packages a mode needs, only those missing, as root or
# through sudo. Without either it names the missing packages and stops.
# Usage: scripts/setup.sh [build|test|fuzz|bench]   (default: build)
#   build  what compiling the library and the kestrix program needs
#   test   build, plus GoogleTest and the independent tools the tests compare with
#   fuzz   build, plus clang and its sanitizer runtime
#   bench  test, plus Google Benchmark, libvips and GNU parallel
# SKIP_SETUP=1 skips the check altogether.
set -eu
mode=${1:-build}
build="cmake ninja-build g++ make pkg-config
zlib1g-dev libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev
libtiff-dev"
oracles="libgtest-dev libgmock-dev
imagemagick python3-pil netpbm libtiff-tools libimage-exiftool-perl libjpeg-turbo-progs
giflib-tools gifsicle icoutils pfstools geotiff-bin"
# Rescaling, quantizer and dithering oracles: numpy and vips reduce.
oracles="$oracles python3-numpy libvips-tools"
# Poisson solver residual oracle.
oracles="$oracles python3-scipy"
case "$mode" in
  build) pkgs="$build" ;;
  test) pkgs="$build $oracles" ;;
  fuzz) pkgs="$build clang libclang-rt-14-dev" ;;
  bench) pkgs="$build $oracles libbenchmark-dev libvips-dev libvips-tools parallel libgif-dev libimagequant-dev" ;;
  *) echo "usage: scripts/setup.sh [build|test|fuzz|bench]" >&2; exit 2 ;;
esac
[ "${SKIP_SETUP:-}" = 1 ] && exit 0
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo="sudo"
else
  echo "scripts/setup.sh: these Debian packages are missing:$missing" >&2
  echo "Install them as root (apt-get install$missing), then run make again;" >&2
  echo "or, if they are present under other names, skip this check with SKIP_SETUP=1." >&2
  exit 1
fi
echo "installing ($mode):$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
