#!/usr/bin/env bash
# The builds a user makes outside scripts/test:
#  - Release with g++, every target (the tests too: g++ finds new warnings at -O3);
#  - Release with clang, the library and the programs alone, with BUILD_TESTING=OFF and
#    GoogleTest and Google Benchmark hidden;
#  - an application that takes this tree in with add_subdirectory(), in a temporary folder: it
#    links KQ::KQ, builds no tests of KQ's, and its program runs against the library it built.
# Warnings are errors in all three. Build folders go under BUILD_ROOT (default build-check).
#   tests/package/check_builds.sh [BUILD_ROOT]
set -euo pipefail
# Pipes into grep read their whole input (grep >/dev/null, never grep -q): with pipefail, a
# grep -q that stops at its match leaves the writer a SIGPIPE, and a loaded machine fails the check.
top=$(cd "$(dirname "$0")/../.." && pwd)
root=$(mkdir -p "${1:-$top/build-check}" && cd "${1:-$top/build-check}" && pwd)
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_builds: $*" >&2
  exit 1
}
unset LD_LIBRARY_PATH
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# CMake warns that these go unused when nothing looks for the two packages, as it should be.
no_test_libraries=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

echo "-- Release, g++, every target"
cmake -S "$top" -B "$root/gcc-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_WERROR=ON \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "${launcher[@]}" >/dev/null
cmake --build "$root/gcc-release" -j "$jobs" >"$work/gcc.log" 2>&1 || {
  grep -B2 -A12 -m3 'error' "$work/gcc.log"
  fail "the g++ Release build failed"
}

echo "-- Release, clang, BUILD_TESTING=OFF without GoogleTest and Google Benchmark"
cmake -S "$top" -B "$root/clang-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DBUILD_TESTING=OFF \
  "${no_test_libraries[@]}" "${launcher[@]}" >/dev/null
cmake --build "$root/clang-release" -j "$jobs" >"$work/clang.log" 2>&1 || {
  grep -B2 -A12 -m3 'error' "$work/clang.log"
  fail "the clang Release build failed"
}
for program in kq kqemu kq-drawerd kq-demo; do
  [ -x "$root/clang-release/tools/$program" ] || fail "BUILD_TESTING=OFF did not build $program"
done
if find "$root/clang-release" -name '*_test' -type f | grep >/dev/null .; then
  fail "BUILD_TESTING=OFF built tests"
fi
"$root/clang-release/tools/kq" --version | grep -x >/dev/null "kq [0-9.]*" || fail "kq --version"

echo "-- an application with KQ as a subproject"
app="$work/app"
mkdir -p "$app"
awk '/^## Example/{f=1} f&&/^```c/{p=1;next} p&&/^```/{exit} p' "$top/README.md" >"$app/till.c"
cat >"$app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(till C)
add_subdirectory("$top" kq)
add_executable(till till.c)
target_link_libraries(till PRIVATE KQ::KQ)
CMAKE
# GoogleTest is hidden: KQ must not look for it when it is not the top-level project.
cmake -S "$app" -B "$app/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_WERROR=ON \
  "${no_test_libraries[@]}" "${launcher[@]}" >/dev/null
cmake --build "$app/build" -j "$jobs" >"$work/app.log" 2>&1 || {
  tail -n 40 "$work/app.log"
  fail "the application with KQ as a subproject did not build"
}
if cmake --build "$app/build" --target help | grep >/dev/null '_test:'; then
  fail "KQ built its tests as a subproject"
fi
: >"$work/com1"
KQ_COM1="$work/com1" "$app/build/till" >/dev/null
got=$(od -An -tx1 "$work/com1" | tr -d ' \n')
want=$(printf '\x1b\x40Thank you!\r\n' | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || fail "the application sent $got, expected $want"
echo "-- builds passed"
