#!/usr/bin/env bash
# ansible-test sanity on the collection, offline, with the tests whose tools come from Debian's
# packages. It runs on a copy of the collection in a folder
# of its own, as ansible-test wants it: .../ansible_collections/NAMESPACE/NAME, under git.
set -euo pipefail
collection=${1:?usage: sanity.sh COLLECTION}
command -v ansible-test >/dev/null || { echo "skipped: no ansible-test"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/ansible_collections/zephyr/firmware
mkdir -p "$(dirname "$copy")"
cp -r "$collection" "$copy"
rm -rf "$copy/tests/output"
cd "$copy"
git init -q . && git add -A >/dev/null
export HOME=$work PATH=/usr/bin:/bin
# The tests that run offline from the local environment. ansible-doc, runtime-metadata, pep8,
# yamllint, validate-modules, import and pylint always build a virtual environment from PyPI,
# which this machine does not reach; the modules' documentation is rendered by ansible-doc in
# the fleet test instead.
tests=(action-plugin-docs changelog compile empty-init future-import-boilerplate ignores
  line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys
  no-dict-itervalues no-get-exception no-illegal-filenames no-main-display no-smart-quotes
  no-unicode-literals replace-urlopen shebang shellcheck symlinks use-argspec-type-path
  use-compat-six)
args=()
for t in "${tests[@]}"; do args+=(--test "$t"); done
ansible-test sanity --local --python-interpreter /usr/bin/python3 --color no "${args[@]}"
