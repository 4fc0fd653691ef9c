#!/usr/bin/env bash
# Installs the front end's npm packages exactly as the lock file names them, unless node_modules
# already matches it. Safe to run again; scripts/setup and the build both call it.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.tw-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
