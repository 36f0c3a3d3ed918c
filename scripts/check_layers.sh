#!/bin/sh
# Which subsystem may include which internal headers. Every layer may include
# its own headers and core's; the table grants the rest. A layer missing from
# the table may include every layer but codecs (codec internals stay private).
#   scripts/check_layers.sh [SOURCE_DIR]
src="${1:-$(dirname "$0")/..}/src"
allowed() {
  case "$1" in
    core) echo "" ;;
    convert) echo "" ;;
    metadata) echo "io/CodecIO.h" ;;  # the byte kit
    io) echo "codecs/Codecs.h" ;;  # the codec table names each codec's init
    codecs) echo "io metadata convert" ;;
    toolkit) echo "convert io metadata" ;;
    *) echo "*" ;;
  esac
}
status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  grants=$(allowed "$layer")
  for file in $(find "$dir" -name '*.cpp' -o -name '*.h'); do
    grep -o '^#include "[a-z]*/[A-Za-z0-9_]*\.h"' "$file" | sed 's/^#include "\(.*\)"/\1/' |
      while read -r header; do
        other=${header%%/*}
        [ "$other" = "$layer" ] || [ "$other" = core ] && continue
        ok=no
        for g in $grants; do
          if [ "$g" = "$other" ] || [ "$g" = "$header" ]; then ok=yes; fi
          if [ "$g" = "*" ] && [ "$other" != codecs ]; then ok=yes; fi
        done
        if [ $ok = no ]; then
          echo "${file#"$src"/} includes $header: $layer may not use $other"
          echo x
        fi
      done
  done
done | { bad=0; while read -r line; do
  if [ "$line" = x ]; then bad=1; else echo "$line"; fi
done; exit $bad; } || status=1
[ $status = 0 ] && echo "layers: every include is allowed"
exit $status
