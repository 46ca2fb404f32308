#!/usr/bin/env bash
# Gives a local user a first API key: when the key database beside the
# configured session database holds no enabled key, create one and print it
# once. Keys are never printed again; `orvane-keys list` shows what exists.
set -euo pipefail
config="$1"
keys="$2"

count=$("$keys" count-enabled --config "$config")
if [ "$count" = "0" ]; then
  key=$("$keys" create --config "$config" --app local --tenant local --name "first local key")
  echo "----------------------------------------------------------------------"
  echo "Created the first API key for this gateway (shown only this once):"
  echo
  echo "    $key"
  echo
  echo "Use it as: Authorization: Bearer $key"
  echo "----------------------------------------------------------------------"
fi
