#!/usr/bin/env bash
# Builds the Debian package zephyr_VERSION_ARCH.deb from this checkout: a Release build without
# sanitizers into build-pkg/ (ZEPHYR_PACKAGE_BUILD_DIR), of the programs only (no tests), with
# Debian's build flags, then CPack. Prints the package's path on standard output, the build's
# messages on standard error.
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_PACKAGE_PACKAGES[@]}"

dir=${ZEPHYR_PACKAGE_BUILD_DIR:-build-pkg}
# Debian's flags for packaged programs: hardening (fortified functions, read-only relocations
# bound at start) and file paths without the build folder. -g is left out: the package's
# programs are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZEPHYR_SANITIZE= -DZEPHYR_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2

# CPack writes the package beside its configuration; remove older ones so the one built is the
# one named.
rm -f "$dir"/zephyr_*.deb
(cd "$dir" && cpack --config ZephyrDebConfig.cmake >cpack.log) || { cat "$dir/cpack.log" >&2; exit 1; }
(cd "$dir" && ls "$PWD"/zephyr_*.deb)
