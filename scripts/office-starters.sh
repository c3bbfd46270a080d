#!/usr/bin/env bash
# Makes the three blank starter documents every meeting with co-editing on
# begins with (app/officefile/word.odt, powerpoint.odp, excel.ods), with the
# office suite itself from minimal flat OpenDocument sources, so that they are
# what the suite writes for a new document. Run again only to remake them; the
# output is committed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/app/officefile
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

head='<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 office:version="1.3"'
cat > "$WORK/word.fodt" <<XML
$head office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p/></office:text></office:body>
</office:document>
XML
cat > "$WORK/powerpoint.fodp" <<XML
$head office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="page1"/></office:presentation></office:body>
</office:document>
XML
cat > "$WORK/excel.fods" <<XML
$head office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Sheet1"><table:table-row><table:table-cell/></table:table-row></table:table></office:spreadsheet></office:body>
</office:document>
XML

mkdir -p "$OUT"
for pair in word.fodt:odt powerpoint.fodp:odp excel.fods:ods; do
  src=${pair%%:*} format=${pair##*:}
  soffice --headless --norestore "-env:UserInstallation=file://$WORK/profile" \
    --convert-to "$format" --outdir "$OUT" "$WORK/$src" >/dev/null
  test -s "$OUT/${src%.*}.$format"
done
ls -l "$OUT"
