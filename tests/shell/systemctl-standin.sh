#!/bin/sh
# Stands in for systemctl in the service tests. Every call is appended to
# $STANDIN_DIR/calls. The unit is loaded while its file is in
# $FILESERVER_UNIT_DIR; its ActiveState is kept in $STANDIN_DIR/ActiveState
# (inactive when absent). When $STANDIN_DIR/fail-VERB exists, VERB fails
# with that file's text on stderr.
echo "$*" >> "$STANDIN_DIR/calls"
verb=$1
if [ -f "$STANDIN_DIR/fail-$verb" ]; then
  cat "$STANDIN_DIR/fail-$verb" >&2
  exit 1
fi
case $verb in
  show)
    case $2 in
      --property=LoadState)
        if [ -f "$FILESERVER_UNIT_DIR/File_Server.service" ]; then echo loaded; else echo not-found; fi ;;
      --property=ActiveState)
        cat "$STANDIN_DIR/ActiveState" 2>/dev/null || echo inactive ;;
    esac ;;
  start) echo active > "$STANDIN_DIR/ActiveState" ;;
  stop) echo deactivating > "$STANDIN_DIR/ActiveState" ;;
esac
exit 0
