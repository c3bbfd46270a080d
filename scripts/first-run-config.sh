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

# Media: the embedded media server on, with a random token secret, so that a
# first meeting has audio, video and screen sharing. Only a copy whose media
# secret is still empty gets both; once a secret is set, neither is touched.
media_setting() {  # KEY: the value of sfu_server.KEY, as written
  sed -nE "/^sfu_server:/,/^[^[:space:]#]/ s/^[[:space:]]+$1:[[:space:]]*(.*)$/\1/p" "$target" | head -n 1
}
set_media_setting() {  # KEY VALUE
  sed -i -E "/^sfu_server:/,/^[^[:space:]#]/ s/^([[:space:]]+)$1:.*$/\1$1: $2/" "$target"
}
if grep -Eq '^sfu_server:' "$target"; then
  media_secret="$(media_setting secret)"
  if [ -z "$media_secret" ] || [ "$media_secret" = '""' ] || [ "$media_secret" = "''" ]; then
    set_media_setting secret "\"$(random_value)\""
    set_media_setting internal true
  fi
fi
