#!/usr/bin/env bash
# Compiles every source of the project with clang's lock analysis
# (-Wthread-safety, as errors) without producing objects. GCC ignores the lock
# annotations, so this is the check of GUARDED_BY, REQUIRES and friends.
set -euo pipefail
cd "$(dirname "$0")/.."
db=${1:-build-asan/compile_commands.json}
[ -f "$db" ] || { echo "no $db: build first (make build-test)" >&2; exit 1; }
files=$(python3 -c 'import json,sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' "$db" |
  grep -E '/(internal|pkg|cmd|tools)/' | grep -v '_test\.cc$')
if echo "$files" | xargs -P "$(nproc)" -I{} sh -c \
  'clang++ -std=c++2b -I. -Wthread-safety -Werror=thread-safety -fsyntax-only "{}" 2>&1 || echo "FAILED: {}"' |
  tee /dev/stderr | grep -q 'FAILED:'; then
  exit 1
fi
echo "lock analysis: clean ($(echo "$files" | wc -l) files)"
