#!/usr/bin/env bash
# plovix as a subproject (add_subdirectory), the way an application takes it in: CMake
# configures it with GoogleTest, nlohmann_json, Google Benchmark and CLI11 out of reach, and
# the build has the libraries and plovix::plovix but no test, benchmark or program.
# (Configuring only: the libraries compile as in every other build.)
#   cmake/subproject_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
source "$source_dir/examples/testing.sh"

mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
add_subdirectory("$source_dir" plovix)
add_executable(app "$source_dir/examples/client.cc")
target_link_libraries(app PRIVATE plovix::plovix)
CMAKE

cmake -S "$work/app" -B "$work/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON >"$work/configure.log" 2>&1 ||
  fail "configuring plovix as a subproject failed: $(cat "$work/configure.log")"

targets=$(ninja -C "$work/build" -t targets all | sed 's/: .*//')
for wanted in app plovix rns llhttp; do
  grep -qx "$wanted" <<<"$targets" || fail "no target $wanted in:
$targets"
done
unwanted=$(grep -E '_test$|_bench$|plovix-(server|client|http-demo|example)' <<<"$targets" || true)
[[ -z $unwanted ]] || fail "a subproject build has targets it should not have: $unwanted"
echo "subproject: passed"
