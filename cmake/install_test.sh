#!/usr/bin/env bash
# The package as an application meets it: installs BUILD_DIR into a temporary prefix, builds
# examples/ as a project of its own that finds plovix with find_package(plovix CONFIG), and
# runs the two programs it makes against each other (examples/examples_test.sh). Then builds
# the example client once more with nothing but the flags of the pkg-config file.
#   cmake/install_test.sh BUILD_DIR SOURCE_DIR CXX_COMPILER C_COMPILER
set -euo pipefail
build=$1
source_dir=$2
cxx=$3
cc=$4
source "$source_dir/examples/testing.sh"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"
for file in include/plovix/plovix.h include/plovix/version.h include/rns/reticulum.h \
  include/rns/transport.h lib/libplovix.a lib/libplovix_rns.a lib/libplovix_llhttp.a \
  lib/cmake/plovix/plovixConfig.cmake lib/pkgconfig/plovix.pc bin/plovix-server; do
  [[ -f $work/prefix/$file ]] || fail "$file was not installed"
done
[[ ! -e $work/prefix/include/plovix/testing && ! -e $work/prefix/include/rns/testing ]] ||
  fail "test helpers were installed"
# The internal headers (they include Asio) stay out, and no installed header includes Asio or
# a header that was not installed: an application needs no Asio.
[[ ! -e $work/prefix/include/rns/interfaces && ! -e $work/prefix/include/rns/rpc.h ]] ||
  fail "internal rns headers were installed"
asio_users=$(grep -rlE '#include <asio[./]' "$work/prefix/include" || true)
[[ -z $asio_users ]] || fail "installed headers include Asio: $asio_users"
while read -r header included; do
  [[ -f $work/prefix/include/$included ]] || fail "$header includes $included, which is not installed"
done < <(grep -roE '#include "(rns|plovix)/[^"]+"' "$work/prefix/include" |
         sed -E 's|^([^:]*):#include "(.*)"$|\1 \2|')

# The compiler cache sees the same relative paths in every run of this test.
export CCACHE_BASEDIR=$work
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$source_dir/examples" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_C_COMPILER=$cc" "${launcher[@]}" \
  "-DCMAKE_PREFIX_PATH=$work/prefix" >"$work/configure.log" 2>&1 ||
  fail "configuring the examples against the package failed: $(cat "$work/configure.log")"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  fail "building the examples against the package failed: $(cat "$work/build.log")"

bash "$source_dir/examples/examples_test.sh" "$work/consumer"

# pkg-config: the flags alone compile and link a program.
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
read -ra flags < <(pkg-config --cflags plovix)
read -ra libs < <(pkg-config --libs plovix)
(cd "$work" && ${launcher:+ccache} "$cxx" "${flags[@]}" -c "$source_dir/examples/client.cc" \
  -o client.o) >"$work/pkg-config.log" 2>&1 &&
  "$cxx" "$work/client.o" -o "$work/client-pkg-config" "${libs[@]}" >>"$work/pkg-config.log" 2>&1 ||
  fail "building with the pkg-config flags failed: $(cat "$work/pkg-config.log")"
status=0
"$work/client-pkg-config" >/dev/null 2>&1 || status=$?
((status == 2)) || fail "the client built with pkg-config flags ran with status $status, not its usage error"
echo "install: passed"
