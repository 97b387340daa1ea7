#!/usr/bin/env bash
# The library and its programs as a user gets them:
#  - installed with `cmake --install` under a prefix of its own, then with that prefix moved: the
#    programs still find the library, and the README's C example builds with pkg-config and
#    find_package(KQ) and sends what it should;
#  - the four Debian packages CPack makes (libkq1, libkq-dev, kq-tools, python3-kq), unpacked
#    with dpkg -x: their files (the documents their programs point at included), the multiarch
#    folder, the SONAME and shlibs, the dependencies, the man pages, kq driving kqemu and kq-demo
#    running its sale from the unpacked tree, kq.pc naming /usr so that pkg-config prints no
#    system folder, the README example against libkq-dev, python3-kq imported with nothing but
#    libkq1 beside it, and lintian (no errors; no warnings but those docs/packages.md names);
#  - the Python package built with pip, loading the unpacked library.
#   tests/package/check_package.sh BUILD_DIR
set -euo pipefail
# Pipes into grep read their whole input (grep >/dev/null, never grep -q): with pipefail, a
# grep -q that stops at its match leaves the writer a SIGPIPE, and a loaded machine fails the check.
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check_package: $*" >&2
  exit 1
}
unset LD_LIBRARY_PATH

version=$(sed -n 's/^project(KQ VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
triplet=$(gcc -print-multiarch)
[ -n "$version" ] && [ -n "$triplet" ] || fail "no version or multiarch triplet"

# The example as the README shows it.
awk '/^## Example/{f=1} f&&/^```c/{p=1;next} p&&/^```/{exit} p' "$top/README.md" >"$work/example.c"
grep -q KQOpenPort "$work/example.c" || fail "no C example in README.md"

expected=$(printf '\x1b\x40Thank you!\r\n' | od -An -tx1 | tr -d ' \n')
run_example() {  # binary, library folder
  local com1="$work/com1.out"
  : >"$com1"
  KQ_COM1="$com1" LD_LIBRARY_PATH="$2" "$1" >/dev/null
  local got
  got=$(od -An -tx1 "$com1" | tr -d ' \n')
  [ "$got" = "$expected" ] || fail "example sent $got, expected $expected"
}

cmake_example() {  # prefix, build folder
  mkdir -p "$2"
  cp "$work/example.c" "$2/"
  cat >"$2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(KQ 1 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE KQ::KQ)
CMAKE
  cmake -S "$2" -B "$2/build" -DCMAKE_PREFIX_PATH="$1" >/dev/null
  cmake --build "$2/build" >/dev/null
}

pc_example() {  # pkgconfig folder, output, pkg-config options...
  local folder=$1 output=$2
  shift 2
  cc "$work/example.c" -o "$output" $(PKG_CONFIG_PATH="$folder" pkg-config "$@" --cflags --libs kq)
  run_example "$output" "$(PKG_CONFIG_PATH="$folder" pkg-config "$@" --variable=libdir kq)"
}

# kq prints its version and lists the functions with nothing but its RUNPATH to find libKQ.
programs_run() {  # bin folder
  [ "$("$1/kq" --version)" = "kq $version" ] || fail "$1/kq --version: $("$1/kq" --version 2>&1)"
  [ "$("$1/kq" list | wc -l)" -gt 100 ] || fail "$1/kq list lists too little"
  [ "$("$1/kqemu" --version)" = "kqemu $version" ] || fail "$1/kqemu --version"
  [ "$("$1/kq-drawerd" --version)" = "kq-drawerd $version" ] || fail "$1/kq-drawerd --version"
  [ "$("$1/kq-serve" --version)" = "kq-serve $version" ] || fail "$1/kq-serve --version"
  [ "$("$1/kq-demo" --version)" = "kq-demo $version" ] || fail "$1/kq-demo --version"
}

echo "-- installed tree"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="lib/$triplet"
[ -e "$prefix/$libdir/libKQ.so.1" ] || fail "the library is not in $libdir"
programs_run "$prefix/bin"
pc_example "$prefix/$libdir/pkgconfig" "$work/example-pc"
cmake_example "$prefix" "$work/cmake-installed"
run_example "$work/cmake-installed/build/example" "$prefix/$libdir"
mv "$prefix" "$work/moved"
programs_run "$work/moved/bin"

echo "-- Debian packages"
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null) || fail "cpack -G DEB failed"
deb() {
  local arch
  arch=$(dpkg --print-architecture)
  [ "$1" = python3-kq ] && arch=all
  echo "$build/${1}_${version}_${arch}.deb"
}
packages=(libkq1 libkq-dev kq-tools python3-kq)
for p in "${packages[@]}"; do [ -f "$(deb $p)" ] || fail "no package $p"; done
[ "$(ls "$build"/*.deb | wc -l)" = 4 ] || fail "more packages than ${packages[*]}"

files() {  # the regular files and links of a package, one a line
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort
}
expect_files() {  # package, expected files...
  local got want
  got=$(files "$(deb "$1")")
  shift
  want=$(printf '%s\n' "$@" | sort)
  [ "$got" = "$want" ] || fail "files of the package differ:
$(diff <(echo "$want") <(echo "$got") || true)"
}
L=usr/lib/$triplet
expect_files libkq1 "$L/libKQ.so.$version" "$L/libKQ.so.1" \
  usr/share/doc/libkq1/copyright usr/share/doc/libkq1/changelog.gz
expect_files libkq-dev usr/include/kq.h "$L/libKQ.so" "$L/pkgconfig/kq.pc" \
  "$L/cmake/KQ/KQConfig.cmake" "$L/cmake/KQ/KQConfigVersion.cmake" "$L/cmake/KQ/KQTargets.cmake" \
  "$(files "$(deb libkq-dev)" | grep -m 1 "$L/cmake/KQ/KQTargets-")" \
  usr/share/doc/libkq-dev/copyright usr/share/doc/libkq-dev/changelog.gz \
  usr/share/doc/libkq-dev/families.md usr/share/doc/libkq-dev/ports.md
sysusers=()
[ -f "$top/tools/kq-drawerd.sysusers" ] && sysusers=(usr/lib/sysusers.d/kq-drawerd.conf)
# kq-printer-app is built where PAPPL is.
printer_app=()
[ -x "$build/tools/kq-printer-app" ] && printer_app=(usr/bin/kq-printer-app
  usr/lib/systemd/system/kq-printer-app.service usr/lib/sysusers.d/kq-printer-app.conf
  usr/share/man/man8/kq-printer-app.8.gz)
T=usr/share/doc/kq-tools
expect_files kq-tools usr/bin/kq usr/bin/kqemu usr/bin/kq-drawerd usr/bin/kq-demo \
  usr/share/bash-completion/completions/kq usr/lib/systemd/system/kq-drawerd.service \
  "${sysusers[@]}" usr/share/man/man1/kq.1.gz usr/share/man/man1/kqemu.1.gz \
  usr/share/man/man1/kq-demo.1.gz usr/share/man/man8/kq-drawerd.8.gz $T/copyright \
  $T/changelog.gz $T/cli.md $T/linux.md $T/emulators.md $T/drawer.md $T/serve.md $T/examples/99-kq.rules \
  usr/bin/kq-serve usr/lib/systemd/system/kq-serve.service usr/lib/systemd/user/kq-serve.service \
  usr/share/man/man1/kq-serve.1.gz "${printer_app[@]}"
P=usr/lib/python3/dist-packages/kq
expect_files python3-kq $P/__init__.py $P/_api.py $P/_table.py \
  usr/share/doc/python3-kq/copyright usr/share/doc/python3-kq/changelog.gz \
  usr/share/doc/python3-kq/python.md
# Every installed document a program's message or a man page names is in the package.
for named in $(grep -rhoE '/usr/share/doc/kq(\\)?-tools/[a-z0-9_./\\-]*[a-z0-9]' "$top/tools" |
  sed 's/\\-/-/g' | sort -u); do
  files "$(deb kq-tools)" | grep -x >/dev/null "${named#/}" || fail "$named is named but not installed"
done

# The library package: SONAME, shlibs, the ldconfig trigger and no maintainer scripts.
control="$work/control"
dpkg-deb -e "$(deb libkq1)" "$control"
[ "$(cat "$control/shlibs")" = "libKQ 1 libkq1 (>= $version)" ] || fail "shlibs: $(cat "$control/shlibs")"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [ ! -e "$control/$script" ] || fail "libkq1 has a $script"
done
if [ "${#sysusers[@]}" -gt 0 ]; then
  dpkg-deb -I "$(deb kq-tools)" postinst | grep >/dev/null 'systemd-sysusers .*kq-drawerd.conf' ||
    fail "kq-tools does not create the drawer's group at installation"
fi
for p in libkq-dev kq-tools python3-kq; do
  dpkg-deb -f "$(deb $p)" Depends | tr ',' '\n' | grep -x >/dev/null " *libkq1 (= $version)" ||
    fail "$p does not depend on libkq1 (= $version)"
done

dpkg-deb -f "$(deb kq-tools)" Suggests | tr ',' '\n' | grep -x >/dev/null ' *bash-completion' ||
  fail "kq-tools does not suggest bash-completion (kq's completion needs it)"

root="$work/root"
for p in libkq1 libkq-dev kq-tools; do dpkg -x "$(deb $p)" "$root"; done
objdump -p "$root/$L/libKQ.so.$version" | grep >/dev/null 'SONAME *libKQ\.so\.1$' || fail "SONAME"
pages=(man1/kq.1 man1/kqemu.1 man1/kq-demo.1 man8/kq-drawerd.8 man1/kq-serve.1)
[ "${#printer_app[@]}" -gt 0 ] && pages+=(man8/kq-printer-app.8)
for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$root/usr/share/man/$page.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# The unpacked programs: versions, then kq sending to kqemu's display through the unpacked library.
programs_run "$root/usr/bin"
"$root/usr/bin/kqemu" vfd --link "$work/vfd" --out "$work/vfd-out" 2>"$work/kqemu.log" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/vfd" ] && break; sleep 0.05; done
"$root/usr/bin/kq" --map COM1="$work/vfd" call VFDSay 1 1 1 "Thank you" >/dev/null
kill "${pids[-1]}"
wait "${pids[-1]}" || true
grep -q 'Thank you' "$work/vfd-out/display.txt" || fail "kqemu did not show what kq sent"

# kq-demo from kq-tools runs its sale with the emulators beside it.
(cd "$work" && "$root/usr/bin/kq-demo" --out "$work/demo-out" >"$work/demo.log" 2>&1) ||
  fail "kq-demo from kq-tools failed: $(tail -n 5 "$work/demo.log")"
[ -s "$work/demo-out/receipt.png" ] || fail "kq-demo from kq-tools printed no receipt"

# python3-kq with nothing but libkq1 beside it: no header, no pkg-config, no source tree.
pyroot="$work/pyroot"
for p in libkq1 python3-kq; do dpkg -x "$(deb $p)" "$pyroot"; done
mkdir -p "$work/no-pkgconfig"
(cd "$work" && env -u KQ_HEADER PKG_CONFIG_LIBDIR="$work/no-pkgconfig" \
  PYTHONPATH="$pyroot/usr/lib/python3/dist-packages" KQ_LIBRARY="$pyroot/$L/libKQ.so.1" \
  python3 -c 'import kq, sys
ok = len(kq.functions()) == 168 and kq.status() == bytes(16)
ok = ok and "Succeeds when the result is 0" in kq.KQ71Sta.__doc__
sys.exit(0 if ok else 1)') || fail "python3-kq does not import with libkq1 alone"

# The /usr install: kq.pc names /usr, so pkg-config strips the system folders and prints none.
grep -qx 'prefix=/usr' "$root/$L/pkgconfig/kq.pc" || fail "kq.pc does not name /usr as its prefix"
cflags=$(PKG_CONFIG_PATH="$root/$L/pkgconfig" pkg-config --cflags kq | xargs)
libs=$(PKG_CONFIG_PATH="$root/$L/pkgconfig" pkg-config --libs kq | xargs)
[ -z "$cflags" ] && [ "$libs" = "-lKQ" ] || fail "pkg-config on /usr: '$cflags' '$libs'"
pc_example "$root/$L/pkgconfig" "$work/example-deb" --define-variable=prefix="$root/usr"
cmake_example "$root/usr" "$work/cmake-deb"
run_example "$work/cmake-deb/build/example" "$root/$L"

# lintian: no errors, and only the warnings docs/packages.md names and argues for.
allowed=$(sed -n '/^<!-- lintian warnings -->/,/^<!-- end -->/p' "$top/docs/packages.md" |
  sed -n 's/^- `\([a-z0-9-]*\)`.*/\1/p')
lintian --tag-display-limit 0 "$build"/*.deb 2>&1 | { grep -v '^running with root' || true; } |
  tee "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
while read -r tag; do
  grep -qx "$tag" <<<"$allowed" || fail "lintian warning $tag is not argued in docs/packages.md"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.txt")

echo "-- Python package"
pip install --quiet --disable-pip-version-check --no-index --target "$work/python" \
  "$top/bindings/python" 2>&1 | grep -v "Running pip as the 'root' user" || true
(cd "$work" && PYTHONPATH="$work/python" KQ_LIBRARY="$root/$L/libKQ.so.1" \
  python3 -c 'import kq, sys; sys.exit(0 if len(kq.functions()) > 100 and kq.status() == bytes(16) else 1)') ||
  fail "the pip-installed package does not import"
echo "-- package checks passed"
