#!/bin/sh
# Installs the build into a temporary prefix, moves the prefix, and checks
# that the moved tree still works: talvo finds its Talvo library and its
# native modules from its own place (and from TALVOHOME when told), and a
# one-function native module builds against the installed headers with the
# pkg-config file and imports.
#
# usage: run.sh CMAKE BUILD_DIR CXX MODULE_SOURCE
set -eu
cmake=$1
build=$2
cxx=$3
module_source=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset TALVOPATH TALVOHOME TALVO_MODULE_PATH

fail() {
    echo "install test: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$tmp/first" > "$tmp/install.log" || {
    cat "$tmp/install.log" >&2
    fail "cmake --install failed"
}
for path in bin/talvo lib/libtalvo3.14.so lib/talvo3.14/os.tv lib/talvo3.14/native-modules/zlib.so \
            include/talvo3.14/Tal.h lib/pkgconfig/talvo-3.14.pc; do
    [ -e "$tmp/first/$path" ] || fail "$path is not installed"
done

mv "$tmp/first" "$tmp/moved"
prefix=$tmp/moved

# A native module and a module of the Talvo library, from the moved tree.
program='import sys, zlib, json
print(zlib.decompress(zlib.compress(b"moved")).decode(), json.dumps([1, 2]))
print(zlib.__file__)
print(json.__file__)'
out=$(cd "$tmp" && "$prefix/bin/talvo" -c "$program") || fail "the moved talvo failed"
expected="moved [1, 2]
$prefix/lib/talvo3.14/native-modules/zlib.so
$prefix/lib/talvo3.14/json/__init__.tv"
[ "$out" = "$expected" ] || fail "moved tree: got
$out
expected
$expected"

# TALVOHOME overrides the place of the program.
mkdir -p "$tmp/elsewhere"
cp "$prefix/bin/talvo" "$tmp/elsewhere/talvo"
out=$(cd "$tmp" && LD_LIBRARY_PATH="$prefix/lib" TALVOHOME="$prefix" "$tmp/elsewhere/talvo" -c 'import zlib; print(zlib.__file__)') \
    || fail "talvo with TALVOHOME failed"
[ "$out" = "$prefix/lib/talvo3.14/native-modules/zlib.so" ] || fail "TALVOHOME: got $out"

# A native module built outside the tree.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs talvo-3.14) || fail "pkg-config does not know talvo-3.14"
suffix=$(pkg-config --variable=module_suffix talvo-3.14)
[ "$suffix" = .so ] || fail "module suffix: got '$suffix'"
mkdir -p "$tmp/modules"
# $flags holds several options: split on purpose.
# shellcheck disable=SC2086
"$cxx" -std=c++20 -shared -fPIC -fvisibility=hidden -o "$tmp/modules/outside$suffix" "$module_source" $flags \
    || fail "the outside module does not build"
out=$(cd "$tmp" && TALVO_MODULE_PATH="$tmp/modules" "$prefix/bin/talvo" -c 'import outside; print(outside.twice(21))') \
    || fail "the outside module does not import"
[ "$out" = 42 ] || fail "outside.twice(21): got $out"
echo "installed, moved and used: $prefix"
