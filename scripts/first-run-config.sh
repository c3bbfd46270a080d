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
created=0
if [ ! -f "$target" ]; then
  mkdir -p "$(dirname "$target")"
  cp "$sample" "$target"
  created=1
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

# A setting of the recorder section (two-space indented keys up to the next
# top-level key).
recorder_lines() { sed -n -E '/^recorder:/,/^[^[:space:]#]/p' "$target"; }
set_in_recorder() {
  sed -i -E "/^recorder:/,/^[^[:space:]#]/ s|^(  $1:).*|\1 $2|" "$target"
}
fill_recorder_if_empty() {
  if recorder_lines | grep -Eq "^  $1:[[:space:]]*(\"\"|'')?[[:space:]]*(#.*)?$"; then
    set_in_recorder "$1" "\"$(random_value)\""
  fi
}

# Recording: the first run turns it on, run by the server itself (the
# recording service beside its executable) with random shared secrets; later
# runs keep whatever the file says.
if [ "$created" = 1 ]; then
  set_in_recorder enable true
  set_in_recorder embedded true
  set_in_recorder host '"http://127.0.0.1:8090"'
fi
fill_recorder_if_empty host_api_secret
fill_recorder_if_empty token_key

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
