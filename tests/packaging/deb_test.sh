#!/usr/bin/env bash
# Builds the package with cpack, checks its contents and scripts with dpkg-deb,
# installs, removes and purges it in a scratch root, and runs the installed
# server there. Where systemd runs (and nothing is installed yet), it also
# installs the package for real, starts and stops the service, and purges it.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unit=File_Server.service

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/fileserver_*.deb)
echo "package: $(basename "$deb")"

# Debian's checker: no error and no warning, but the /opt ones the package
# overrides (and says why).
command -v lintian >/dev/null || fail "no lintian here (scripts/install-deps.sh installs it)"
# (Shown overrides count for lintian's exit status: its lines are judged.)
lintian --tag-display-limit 0 --show-overrides "$deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian reports the lines above"; fi
grep -q '^O: fileserver: dir-or-file-in-opt' "$work/lintian.log" || { cat "$work/lintian.log"; fail "the /opt override is not used"; }
echo "lintian: clean but for the overridden /opt tags"

# Contents: the program folder and the unit, nothing the server makes itself.
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/contents"
for f in ./opt/FileServer/FileServer.bin ./opt/FileServer/srv_ZELO_TPKT_Transport.so \
         ./opt/FileServer/LogClient.so ./lib/systemd/system/$unit \
         ./usr/share/doc/fileserver/copyright ./usr/share/doc/fileserver/changelog.gz \
         ./usr/share/fileserver/monitoring/fileserver-alerts.rules.yml \
         ./usr/share/fileserver/monitoring/fileserver-dashboard.json; do
  grep -qx "$f" "$work/contents" || fail "$f missing from the package"
done
if grep -E 'FileServer\.ini$|/Logs/|PreinstalledServices' "$work/contents"; then
  fail "the package holds files the server makes"
fi
[[ $(dpkg-deb -f "$deb" Package) == fileserver ]] || fail "package name"
# Stripped programs, each with its debug symbols in the -dbgsym package under
# its build ID, and linked to them.
ddeb=$(ls "$work"/out/fileserver-dbgsym_*.ddeb) || fail "no -dbgsym package"
dpkg-deb -c "$ddeb" | awk '{print $6}' >"$work/dbgsym"
mkdir "$work/files"
dpkg-deb -x "$deb" "$work/files"
for f in FileServer.bin srv_ZELO_TPKT_Transport.so LogClient.so kernclient fsadmin; do
  elf="$work/files/opt/FileServer/$f"
  ! readelf -S "$elf" | grep -qE '\.symtab|\.debug_info' || fail "$f is not stripped"
  readelf -S "$elf" | grep -q '\.gnu_debuglink' || fail "$f has no link to its debug symbols"
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$work/dbgsym" || fail "no debug symbols for $f ($id)"
done
rm -rf "$work/files"
grep -q "^ libsystemd0\|libsystemd0" <(dpkg-deb -f "$deb" Depends) || fail "Depends lacks libsystemd0"

# The unit runs the program folder's executable under the notify protocol.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/$unit >"$work/unit"
for line in 'Type=notify' 'ExecStart="/opt/FileServer/FileServer.bin"' 'Restart=on-failure' \
            'ReadWritePaths="/opt/FileServer"' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes' \
            'Description=ZELO Multimedia File Server service' 'WantedBy=multi-user.target' \
            'User=fileserver' 'Group=fileserver' 'UMask=0027' 'ProtectHome=yes' 'ProtectKernelTunables=yes' \
            'ProtectControlGroups=yes' 'SystemCallFilter=@system-service' 'CapabilityBoundingSet=' \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'; do
  grep -qxF "$line" "$work/unit" || fail "unit lacks $line"
done
grep -q '@FS_' "$work/unit" && fail "unit holds an unfilled placeholder"
# systemd's own view of the unit's exposure (0 safest, 10 unsafe).
if systemd-analyze --help 2>/dev/null | grep -q -- '--offline'; then
  cp "$work/unit" "$work/$unit"
  systemd-analyze security --offline=true "$work/$unit" >"$work/security.log" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$work/security.log")
  echo "systemd-analyze security: exposure $exposure"
  [[ -n $exposure ]] || { cat "$work/security.log"; fail "systemd-analyze gave no exposure level"; }
  awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }' || { cat "$work/security.log"; fail "unit exposure $exposure"; }
fi

# Maintainer scripts: present, executable, valid shell.
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [[ -x "$work/control/$s" ]] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s is not valid shell"
done

# postinst as root on an upgrade, in a mount namespace of its own (the host's
# accounts and /opt untouched): links the server's user planted where the
# server's files were lead nowhere.
if [[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/ns/up" "$work/ns/wk"
  echo "not the server's" >"$work/victim"
  chmod 644 "$work/victim"
  mkdir "$work/victim-dir"
  touch "$work/victim-dir/file"
  cat >"$work/ns/attack.sh" <<'EOS'
set -e
work=$1
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/ns/up,workdir=$work/ns/wk" /etc
mount -t tmpfs none /opt
mkdir -p /opt/FileServer/Logs
ln -s "$work/victim" /opt/FileServer/FileServer.ini
ln -s "$work/victim-dir" /opt/FileServer/Logs/2027_01_01
ln -s "$work/victim-dir" /opt/FileServer/FileServer
env -u DPKG_ROOT sh "$work/control/postinst" configure >"$work/ns/postinst.log" 2>&1
stat -c '%a %U' /opt/FileServer | tr '\n' ' '
stat -c '%U' /opt/FileServer/Logs
EOS
  out=$(unshare -m bash "$work/ns/attack.sh" "$work") || { cat "$work/ns/postinst.log"; fail "postinst in a namespace"; }
  [[ $out == "1770 root fileserver" ]] || { cat "$work/ns/postinst.log"; fail "the folder after postinst: $out"; }
  [[ $(stat -c '%a %U' "$work/victim") == "644 root" ]] || fail "postinst changed a link's target: $(stat -c '%a %U' "$work/victim")"
  [[ $(stat -c '%U' "$work/victim-dir" "$work/victim-dir/file" | sort -u) == root ]] || fail "postinst followed a folder link"
  echo "postinst: links planted in the folder are not followed"
else
  echo "skip: not root or no mount namespaces; postinst's handling of links is not checked"
fi

# Scratch root: scripts run outside a chroot with DPKG_ROOT set.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
sdpkg() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"; }
sdpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install into the scratch root"; }
prog="$root/opt/FileServer"
[[ -x "$prog/FileServer.bin" ]] || fail "FileServer.bin not installed"
if command -v systemctl >/dev/null 2>&1; then
  [[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ]] || fail "unit not enabled by postinst"
else
  echo "skip: no systemctl here, the enable step is not checked"
fi

# The installed server starts from its folder and makes its files there.
ports=$(python3 -c 'import socket
s=[socket.socket() for _ in range(3)]
[x.bind(("127.0.0.1",0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')
read -r kp cp dp <<<"$ports"
printf '[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=%s\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=%s\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=%s\r\n' \
  "$kp" "$cp" "$dp" >"$prog/FileServer.ini"
"$prog/FileServer.bin" RUN >"$work/run.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q "Running as application - OK" "$work/run.log" && break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid" || true
grep -q "Stop as application - OK" "$work/run.log" || { cat "$work/run.log"; fail "installed server did not run"; }
grep -rq "FileServer Service Start OK." "$prog/Logs" || fail "installed server did not start"
# A stored message, as the server would keep it.
mkdir -p "$prog/FileServer/1/000/000"
echo message >"$prog/FileServer/1/000/000/001.fsf"

# Removal keeps the configuration, the message store and the logs.
sdpkg -r fileserver >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
[[ ! -e "$prog/FileServer.bin" ]] || fail "FileServer.bin left after removal"
[[ ! -e "$root/lib/systemd/system/$unit" ]] || fail "unit left after removal"
# As deb-systemd-helper leaves it: masked until purge or a reinstall.
[[ $(readlink "$root/etc/systemd/system/$unit") == /dev/null ]] || fail "unit not masked after removal"
for f in FileServer.ini FileServer/1/000/000/001.fsf Logs; do
  [[ -e "$prog/$f" ]] || fail "removal took $f"
done

# Purge says what it leaves, and leaves it.
sdpkg -P fileserver >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
grep -q "left in place in /opt/FileServer" "$work/purge.log" || { cat "$work/purge.log"; fail "purge is silent"; }
grep -q "FileServer.ini" "$work/purge.log" || fail "purge does not name FileServer.ini"
[[ -e "$prog/FileServer.ini" && -d "$prog/Logs" ]] || fail "purge took the server's files"
[[ ! -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ]] || fail "unit still enabled after purge"
[[ ! -L "$root/etc/systemd/system/$unit" ]] || fail "unit still masked after purge"
echo "scratch root: install, run, remove, purge OK"

# For real, only on a machine that runs systemd, as root, with no server installed.
if [[ ! -d /run/systemd/system ]]; then
  echo "skip: this machine does not run systemd; the package was not installed for real"
  exit 0
fi
if [[ $(id -u) -ne 0 || -e /opt/FileServer ]] || systemctl cat "$unit" >/dev/null 2>&1; then
  echo "skip: not root, or a server is already installed here; the package was not installed for real"
  exit 0
fi
cleanup_real() { dpkg -P fileserver >/dev/null 2>&1 || true; rm -rf /opt/FileServer; rm -rf "$work"; }
trap cleanup_real EXIT
mkdir -p /opt/FileServer
cp "$prog/FileServer.ini" /opt/FileServer/FileServer.ini
dpkg -i "$deb" >"$work/real.log" 2>&1 || { cat "$work/real.log"; fail "real install"; }
for _ in $(seq 100); do
  [[ $(systemctl show -p ActiveState --value $unit) == active ]] && break
  sleep 0.1
done
[[ $(systemctl show -p ActiveState --value $unit) == active ]] || { systemctl status $unit || true; fail "service not active"; }
systemctl status $unit | grep -q 'Status: "Running"' || fail "status line missing"
out=$(/opt/FileServer/FileServer.bin KILL)
[[ $out == "Stop service - OK [Status=0x"* ]] || fail "KILL said: $out"
for _ in $(seq 100); do
  [[ $(systemctl show -p ActiveState --value $unit) == inactive ]] && break
  sleep 0.1
done
out=$(/opt/FileServer/FileServer.bin RUN -S)
[[ $out == "Run as service - OK" ]] || fail "RUN -S said: $out"
dpkg -P fileserver >"$work/real-purge.log" 2>&1 || { cat "$work/real-purge.log"; fail "real purge"; }
systemctl cat "$unit" >/dev/null 2>&1 && fail "unit left after purge"
echo "systemd: install, start, KILL, RUN -S, purge OK"
