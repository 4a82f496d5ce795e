#!/usr/bin/env bash
# Gets this machine ready for the emulated-drive acceptance test: installs the Debian packages it
# needs when they are missing, and fetches a Debian kernel image package, which is unpacked into
# a cache directory (never installed on the host) with its module dependency tables rebuilt.
# Safe to run again: what is already in place is kept. Exits non-zero when something is missing
# afterwards, so that the caller can say that the test will skip.
source "$(dirname "$0")/../../scripts/common.sh"
source "$(dirname "$0")/common.sh"

zephyr_install "${ZQ_PACKAGES[@]}" "${ZQ_PERF_PACKAGES[@]}"
missing=$(zq_missing_tool)
if [ -n "$missing" ]; then
  echo "prepare: $missing is still missing" >&2
  exit 1
fi

# The kernel that Debian's metapackage currently points at, e.g. linux-image-6.1.0-58-amd64.
wanted_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }' || true
}

package=$(wanted_package)
if [ -z "$package" ]; then
  apt-get update -qq || true
  package=$(wanted_package)
fi
have=$(zq_kernel_version)
if [ -z "$package" ]; then
  if [ -n "$have" ]; then
    echo "prepare: no kernel package known to apt; keeping the cached kernel $have"
    exit 0
  fi
  echo "prepare: apt knows no linux-image-amd64 dependency and no kernel is cached" >&2
  exit 1
fi
version=${package#linux-image-}
if [ "$have" = "$version" ]; then
  echo "prepare: kernel $version ready in $ZQ_CACHE"
  exit 0
fi

mkdir -p "$ZQ_CACHE"
work=$(mktemp -d "$ZQ_CACHE/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "prepare: fetching $package"
# apt's download user cannot write into root's home; download as the calling user instead.
download() {
  (cd "$work" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$package")
}
# A package list older than the archive names a file that is gone: refresh it and try again.
if ! download && ! { apt-get update -qq && package=$(wanted_package) && [ -n "$package" ] &&
  version=${package#linux-image-} && download; }; then
  if [ -n "$have" ]; then
    echo "prepare: download failed; keeping the cached kernel $have"
    exit 0
  fi
  echo "prepare: could not download $package" >&2
  exit 1
fi
dpkg-deb -x "$work"/"$package"_*.deb "$work/linux"
if [ ! -f "$work/linux/boot/vmlinuz-$version" ]; then
  echo "prepare: $package holds no boot/vmlinuz-$version" >&2
  exit 1
fi
depmod -b "$work/linux" "$version"
rm -f "$work"/*.deb "$ZQ_CACHE/kernel.ready"
rm -rf "$ZQ_CACHE/linux"
mv "$work/linux" "$ZQ_CACHE/linux"
echo "$version" >"$ZQ_CACHE/kernel.ready"
echo "prepare: kernel $version ready in $ZQ_CACHE"
