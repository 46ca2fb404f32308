#!/usr/bin/env bash
# Installs what the client-library tests (tests/sdk) need: Node.js and npm from
# Debian when the machine has none (a machine with a Node.js of its own keeps
# it: Debian's npm would conflict with it), then the npm packages pinned by
# tests/sdk/package-lock.json when node_modules is missing or older than the
# lock file. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  scripts/apt-install.sh sdk-deps "${missing[@]}"
fi

sdk=tests/sdk
if [ ! -d "$sdk/node_modules" ] || [ "$sdk/package-lock.json" -nt "$sdk/node_modules" ]; then
  echo "sdk-deps: npm ci in $sdk" >&2
  (cd "$sdk" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$sdk/node_modules"
fi
