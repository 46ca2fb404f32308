#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway needs to build, test and benchmark.
# Idempotent: it runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libsqlite3-dev libpq-dev libssl-dev libicu-dev
  libjemalloc-dev  # the gateway's allocator in builds without sanitizers
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  curl sqlite3 wrk nginx
  prometheus  # promtool, which checks the metrics page in the tests
  postgresql-15  # initdb and postgres, which the PostgreSQL store's tests run
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

exec "$(dirname "$0")/apt-install.sh" bootstrap "${missing[@]}"
