#!/usr/bin/env bash
# Makes the working configuration that scripts/run.sh starts the server with:
# a copy of the sample in which an empty admin_password, api_secret and
# office_token_key get random values from the system's random source,
# readable by its owner only.
# Later runs keep the file and every value already set (a copy made earlier
# with empty values gets them filled). The sample itself is never changed.
# Usage: scripts/first-run-config.sh SAMPLE TARGET
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SAMPLE TARGET" >&2
  exit 2
fi
sample="$1"
target="$2"
umask 077
if [ ! -f "$target" ]; then
  mkdir -p "$(dirname "$target")"
  cp "$sample" "$target"
fi
chmod 600 "$target"

random_value() {
  if command -v openssl >/dev/null 2>&1; then
    openssl rand -hex 16
  else
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
  fi
}

# A top-level setting that is missing, or empty ("", '' or nothing), gets a random value.
fill_if_empty() {
  local key="$1" value
  if grep -Eq "^${key}:[[:space:]]*(\"\"|'')?[[:space:]]*(#.*)?$" "$target"; then
    value="$(random_value)"
    sed -i -E "s/^${key}:.*/${key}: \"${value}\"/" "$target"
  elif ! grep -Eq "^${key}:" "$target"; then
    value="$(random_value)"
    printf '%s: "%s"\n' "$key" "$value" >>"$target"
  fi
}

fill_if_empty admin_password
fill_if_empty api_secret
fill_if_empty office_token_key
