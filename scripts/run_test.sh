#!/usr/bin/env bash
# scripts/run on a copy of itself, with cmake, ninja and scripts/deps replaced by stand-ins
# that write down their calls: CMake runs only while build/release has no build.ninja, Ninja
# is asked for the named program every time, and the program runs with the arguments given.
#   scripts/run_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
source "$source_dir/examples/testing.sh"

top=$work/tree
mkdir -p "$top/scripts" "$work/bin"
cp "$source_dir/scripts/run" "$top/scripts/run"
printf '#!/usr/bin/env bash\necho deps >>"%s/calls"\n' "$work" >"$top/scripts/deps"
# cmake configures: it writes build.ninja into the folder after -B.
cat >"$work/bin/cmake" <<STANDIN
#!/usr/bin/env bash
echo "cmake \$*" >>"$work/calls"
while ((\$#)) && [[ \$1 != -B ]]; do shift; done
mkdir -p "\$2" && touch "\$2/build.ninja"
STANDIN
# ninja builds the program: a script that prints its arguments.
cat >"$work/program" <<'PROGRAM'
#!/usr/bin/env bash
echo "ran $*"
PROGRAM
cat >"$work/bin/ninja" <<STANDIN
#!/usr/bin/env bash
echo "ninja \$* in \$PWD" >>"$work/calls"
cp "$work/program" "\$1" && chmod +x "\$1"
STANDIN
chmod +x "$top/scripts/deps" "$work/bin/cmake" "$work/bin/ninja"

for round in 1 2; do
  PATH="$work/bin:$PATH" "$top/scripts/run" prog "a b" c >"$work/out.$round" ||
    fail "scripts/run ended with $?"
  expect_output "$work/out.$round" <<<"ran a b c"
done
expect_output "$work/calls" <<CALLS
deps
cmake -S $top -B $top/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja prog in $top/build/release
deps
ninja prog in $top/build/release
CALLS

status=0
"$top/scripts/run" >/dev/null 2>&1 || status=$?
((status == 2)) || fail "scripts/run without a name ended with $status, not 2"
echo "scripts/run: passed"
