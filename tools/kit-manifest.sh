#!/usr/bin/env bash
# Writes web/vendor/ombrel-ui/MANIFEST: the design kit's release record, comment lines naming
# the kit, then every file of the kit as `sha256sum` prints it, so that
# `cd web/vendor/ombrel-ui && sha256sum -c MANIFEST` checks the release.
set -euo pipefail
kit=$(cd "$(dirname "$0")/../web/vendor/ombrel-ui" && pwd)
cd "$kit"
{
  echo "# $(cat VERSION)"
  echo "# the design kit's files, checked with: sha256sum -c MANIFEST"
  find . -type f ! -name 'MANIFEST*' -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum
} >MANIFEST.tmp
mv MANIFEST.tmp MANIFEST
