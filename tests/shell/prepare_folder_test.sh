#!/usr/bin/env bash
# scripts/prepare-folder.sh under a umask that leaves files readable by all:
# the configuration (with the console's password hash) and the password file
# are still their owner's alone, and a link planted in their place is not
# followed.
#
#     prepare_folder_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
SRC=$1 BIN_DIR=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }
fresh() {
  rm -rf "$TMP/bin" && mkdir "$TMP/bin"
  cp "$BIN_DIR/FileServer.bin" "$BIN_DIR"/*.so "$TMP/bin/"
}
umask 022

# A first start: both files made 0600.
fresh
"$SRC/scripts/prepare-folder.sh" "$TMP/bin"
[[ $(mode "$TMP/bin/FileServer.ini") == 600 ]] || fail "FileServer.ini is $(mode "$TMP/bin/FileServer.ini")"
[[ $(mode "$TMP/bin/console-password.txt") == 600 ]] || fail "the password file is $(mode "$TMP/bin/console-password.txt")"
grep -q '^User.admin=\$argon2' "$TMP/bin/FileServer.ini" || fail "no console user in FileServer.ini"

# A configuration an earlier version left readable by all is narrowed.
fresh
printf '[FILESERVER]\nRootDir=\n' > "$TMP/bin/FileServer.ini"
chmod 644 "$TMP/bin/FileServer.ini"
"$SRC/scripts/prepare-folder.sh" "$TMP/bin"
[[ $(mode "$TMP/bin/FileServer.ini") == 600 ]] || fail "an old FileServer.ini stays $(mode "$TMP/bin/FileServer.ini")"

# A link in its place: refused, its target untouched.
fresh
echo secret > "$TMP/elsewhere"
chmod 644 "$TMP/elsewhere"
ln -s "$TMP/elsewhere" "$TMP/bin/FileServer.ini"
if "$SRC/scripts/prepare-folder.sh" "$TMP/bin" 2>/dev/null; then fail "a link was written through"; fi
[[ $(mode "$TMP/elsewhere") == 644 && $(cat "$TMP/elsewhere") == secret ]] || fail "the link's target changed"
echo "prepare-folder: OK"
