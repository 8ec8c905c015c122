#!/usr/bin/env bash
# The packages, installed for real: make deb, then tests/e2e/packages.py, which lints them, runs
# the README's "Installing from the package" block as written, checks the installed service
# behind nginx, removes and purges them, and leaves the machine as it found it. Only as root
# (it installs into the system); elsewhere it says it skipped and why. About a minute beyond
# make deb.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "packages: skipped: needs root, it installs the packages into the system"
  echo "packages: 0 passed, 0 failed, 1 skipped"
  exit 0
fi
if [ -d debian ]; then
  make --no-print-directory deb
fi
cd tests/e2e
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 packages.py
