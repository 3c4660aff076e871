#!/usr/bin/env bash
# rns/ keeps the layering rns/README.md writes down: each module includes only modules listed
# before it there (lower layers, or earlier in its own layer), and every module is listed.
#   cmake/layers_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
cd "$source_dir/rns"

declare -A rank
position=0
while read -r -a words; do
  for module in "${words[@]:2}"; do
    rank[$module]=$((position++))
  done
done < <(grep -E '^layer [a-z-]+: ' README.md)
((position > 0)) || { echo "no layer lines in rns/README.md"; exit 1; }

failures=()
for file in *.h *.cc interfaces/*.h interfaces/*.cc; do
  [[ $file =~ _(test|fuzz)\.cc$ ]] && continue
  module=${file%.*}
  if [[ -z ${rank[$module]+set} ]]; then
    failures+=("$file: the module $module is in no layer of rns/README.md")
    continue
  fi
  while read -r included; do
    [[ $included == testing/* || $included == "$module" ]] && continue
    if [[ -z ${rank[$included]+set} ]]; then
      failures+=("$file includes rns/$included.h, which is in no layer of rns/README.md")
    elif ((rank[$included] > rank[$module])); then
      failures+=("$file includes rns/$included.h, which lies above it")
    fi
  done < <(sed -nE 's|^#include "rns/(.*)\.h".*|\1|p' "$file")
done
if ((${#failures[@]})); then
  printf '%s\n' "${failures[@]}"
  exit 1
fi
echo "layers: passed"
