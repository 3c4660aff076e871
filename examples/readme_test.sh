#!/usr/bin/env bash
# Every C++ excerpt in README.md (a ```cpp block) stands word for word in one of the example
# programs, which the build compiles and examples_test.sh runs: what the README shows compiles
# and works. Indentation is not compared, so that an excerpt may be shown flush left.
#   examples/readme_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/testing.sh"

# The lines of standard input without their leading and trailing blanks, between newlines.
stripped() {
  printf '\n'
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'
}

examples=()
for file in "$source_dir"/examples/*.cc; do examples+=("$(stripped <"$file")"$'\n'); done

awk -v dir="$work" '
  /^```cpp$/ { inside = 1; count++; next }
  /^```/ { inside = 0; next }
  inside { print > (dir "/excerpt-" count) }
' "$source_dir/README.md"
shopt -s nullglob
excerpts=("$work"/excerpt-*)
((${#excerpts[@]} >= 4)) || fail "README.md shows ${#excerpts[@]} C++ excerpts, expected the examples'"
for excerpt in "${excerpts[@]}"; do
  text=$(stripped <"$excerpt")
  found=no
  for example in "${examples[@]}"; do
    if [[ $example == *"$text"$'\n'* ]]; then found=yes; fi
  done
  [[ $found == yes ]] || fail "this README excerpt is not in examples/*.cc:
$(cat "$excerpt")"
done
echo "README excerpts: ${#excerpts[@]} found in the examples"
