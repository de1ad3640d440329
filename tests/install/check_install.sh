#!/usr/bin/env bash
# check_install.sh BUILD_DIR CXX pkg-config|cmake: installs BUILD_DIR into a scratch prefix, moves
# the tree elsewhere (it must not depend on where it was installed), then builds and runs a
# program against the library there, through pkg-config alone or through find_package alone.
set -euo pipefail
build=$1 cxx=$2 how=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qc_install_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/installed" > /dev/null
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved
test -x "$prefix/bin/updater" || { echo "no bin/updater"; exit 1; }
case $how in
  pkg-config)
    pc=$(dirname "$(find "$prefix" -name quillcore2.pc)")
    flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quillcore2)
    # shellcheck disable=SC2086
    "$cxx" -std=c++17 "$here/consumer.cpp" $flags -o "$scratch/consumer"
    ;;
  cmake)
    test -f "$prefix/lib/cmake/Quillcore2/Quillcore2Config.cmake" \
      || { echo "no lib/cmake/Quillcore2/Quillcore2Config.cmake"; exit 1; }
    # Ninja, as the project builds: a machine with only what the project installs has no make.
    cmake -G Ninja -S "$here" -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" > "$scratch/configure.log" \
      || { cat "$scratch/configure.log"; exit 1; }
    cmake --build "$scratch/consumer-build"
    # Without the libraries it needs, find_package fails at once and names the first missing.
    mkdir "$scratch/no-pc"
    if PKG_CONFIG_LIBDIR="$scratch/no-pc" PKG_CONFIG_PATH="" cmake -G Ninja -S "$here" \
        -B "$scratch/consumer-nodeps" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" > "$scratch/nodeps.log" 2>&1; then
      echo "find_package succeeded without libusb-1.0"; exit 1
    fi
    grep -q "pkg-config finds no libusb-1.0" "$scratch/nodeps.log" \
      || { cat "$scratch/nodeps.log"; exit 1; }
    cp "$scratch/consumer-build/consumer" "$scratch/consumer"
    ;;
  *) echo "check_install.sh: pkg-config or cmake, not $how"; exit 2 ;;
esac
"$scratch/consumer"
