#!/usr/bin/env bash
# Prepares a built program folder for this machine (run-server.sh calls it):
# a configuration with the kernel point on 28000, the administrator points
# on 25001/25002 of every address but admitting only loopback peers, the
# simulated driver in slot 0 and the web console on 127.0.0.1:25080 with a
# password made at the first start. The configuration holds the password's
# hash and the password file the password: both readable by their owner
# alone, whatever the caller's umask.
#
#     scripts/prepare-folder.sh BIN_DIR
set -euo pipefail
SRC="$(cd "$(dirname "$0")/.." && pwd)"
BIN=$1
INI="$BIN/FileServer.ini"
umask 077
for f in "$INI" "$BIN/console-password.txt"; do
  if [[ -L "$f" ]]; then
    echo "$f is a symbolic link: not written" >&2
    exit 1
  fi
done
if [[ ! -f "$INI" ]]; then
  # The built-in default (UTF-8, LF), adjusted for this machine.
  sed -e 's/^IP=192\.168\.1\.192$/IP=0.0.0.0\nAllow=127.0.0.0\/8, ::1/' \
      -e 's/^\[DLL\]$/[DLL]\n0=SimDriver.so/' \
      "$SRC/shell/FileServer.ini" > "$INI"
fi
# Made by an earlier version with the caller's umask: narrowed now.
chmod 0600 "$INI"
CONSOLE_PORT=${FS_CONSOLE_PORT:-25080}
PASSWORD_FILE="$BIN/console-password.txt"
if ! grep -q '^\[WEB_CONSOLE\]' "$INI"; then
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$PASSWORD_FILE"
  HASH=$("$BIN/FileServer.bin" PASSWORD < "$PASSWORD_FILE")
  printf '\n[WEB_CONSOLE]\nIP=127.0.0.1\nPort=%s\nUser.admin=%s\n' "$CONSOLE_PORT" "$HASH" >> "$INI"
fi
