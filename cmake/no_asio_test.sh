#!/usr/bin/env bash
# plovix compiles without Asio: no object of the plovix library, of the programs, of the
# examples or of plovix's tests read an Asio header, going by the header dependencies Ninja
# recorded when it compiled them. (Asio lives in /usr/include, so leaving it off the include
# path alone would not show a stray include.)
#   cmake/no_asio_test.sh BUILD_DIR
set -euo pipefail
build=$1
report=$(ninja -C "$build" -t deps | awk '
  /^[^ ].*: #deps/ {
    object = $1; sub(/:$/, "", object)
    checked = object ~ /\/(plovix|tools|examples)\/[^\/]*\.o$/
    if (checked) objects++
    next
  }
  checked && /(^|\/)asio(\.hpp|\/)/ { bad[object] = $1 }
  END {
    for (o in bad) print "ASIO " o " reads " bad[o]
    print "OBJECTS " objects + 0
  }')
if grep -q '^ASIO ' <<<"$report"; then
  echo "objects that must not see Asio read Asio headers:"
  grep '^ASIO ' <<<"$report"
  exit 1
fi
count=$(sed -n 's/^OBJECTS //p' <<<"$report")
((count > 0)) || { echo "no recorded dependencies of plovix objects in $build"; exit 1; }
echo "no Asio in $count plovix objects: passed"
