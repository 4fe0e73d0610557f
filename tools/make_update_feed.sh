#!/usr/bin/env bash
# Makes an update feed in the current folder: packs DIR (an install root:
# bin/ombrel-ardu and .ombrel-install) as ombrel-ardu-VERSION-linux-x86_64.tar.gz,
# signs it with minisign and the secret key KEY, and writes latest.json
# naming the package at BASE_URL (default http://127.0.0.1:8000).
#   tools/make_update_feed.sh VERSION NOTES DIR KEY [BASE_URL]
set -euo pipefail
if (($# < 4)); then
  echo "usage: $0 VERSION NOTES DIR KEY [BASE_URL]" >&2
  exit 2
fi
version=$1 notes=$2 dir=$3 key=$4 base=${5:-http://127.0.0.1:8000}
pkg=ombrel-ardu-$version-linux-x86_64.tar.gz
tar -czf "$pkg" -C "$dir" .
rm -f "$pkg.minisig"
minisign -S -s "$key" -t "ombrel-ardu $version" -m "$pkg" >/dev/null
VERSION=$version NOTES=$notes PKG=$pkg BASE=$base python3 - <<'PY'
import datetime, json, os
sig = open(os.environ["PKG"] + ".minisig").read()
manifest = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": os.environ["BASE"].rstrip("/") + "/" + os.environ["PKG"], "signature": sig}},
}
with open("latest.json", "w") as f:
    json.dump(manifest, f, indent=2)
PY
