#!/usr/bin/env bash
# The package under a real systemd: a minimal Debian booted with
# systemd-nspawn (systemd as PID 1, its own network with loopback only),
# the package installed there with apt, the service checked as it runs,
# restarted, stopped and purged. The root file system is made once with
# debootstrap and kept in a cache folder; every run boots a copy of it.
# Skips (exit 77), saying why, only where nspawn cannot boot.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
unit=File_Server.service
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "systemd-nspawn needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn here (package systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap here"

cache=${FS_NSPAWN_CACHE:-/var/cache/fileserver-tests}
mirror=${FS_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=$cache/bookworm
mkdir -p "$cache/archives/partial"
work=$(mktemp -d)
nspid=
cleanup() {
  if [[ -n $nspid ]] && kill -0 "$nspid" 2>/dev/null; then
    # nspawn turns SIGTERM into an orderly shutdown of the container.
    kill -TERM "$nspid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspid" 2>/dev/null || true
    wait "$nspid" 2>/dev/null || true
  fi
  # ThreadSanitizer's reports of the server in the container join the
  # caller's (scripts/tsan.sh sets log_path).
  if [[ -n ${tsan_logs:-} ]]; then
    for f in "$work"/root/opt/FileServer/Logs/tsan.*; do
      [[ -e $f ]] && cp "$f" "$tsan_logs.nspawn-$(basename "$f")"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/fileserver_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)

# The cached root: made once, and given the package's dependencies whenever
# they change, so that the booted copy (which has no network) installs
# offline. One lock for every test run on this machine.
exec 8>"$cache/lock"
flock 8
if [[ ! -e $base/.complete ]]; then
  rm -rf "$base" "$base.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base.tmp" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; fail "debootstrap from $mirror"; }
  touch "$base.tmp/.complete"
  mv "$base.tmp" "$base"
fi
if [[ $(cat "$base/.depends" 2>/dev/null) != "$depends" ]]; then
  systemd-nspawn -q -D "$base" --register=no --keep-unit --bind="$cache/archives:/var/cache/apt/archives" \
    env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends "$1"' \
    sh "$depends" >"$work/satisfy.log" 2>&1 || { tail -20 "$work/satisfy.log"; fail "dependencies into the cached root"; }
  printf '%s' "$depends" >"$base/.depends"
fi
root=$work/root
cp -a --reflink=auto "$base" "$root"
flock -u 8

# The test build is a sanitizer build: the leak check at exit stops the
# threads with ptrace, which the unit's system call filter forbids.
mkdir -p "$root/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' >"$root/etc/systemd/system/$unit.d/sanitizer.conf"
# Under ThreadSanitizer the service writes its reports where it may write
# (its program folder), with the caller's suppressions; the clean-up hands
# them on.
tsan_logs=$(sed -n 's/.*log_path=\([^ :]*\).*/\1/p' <<<"${TSAN_OPTIONS:-}")
if [[ -n $tsan_logs ]]; then
  tsan_supp=$(sed -n 's/.*suppressions=\([^ :]*\).*/\1/p' <<<"$TSAN_OPTIONS")
  opts="log_path=/opt/FileServer/Logs/tsan second_deadlock_stack=1 history_size=4"
  if [[ -n $tsan_supp ]]; then
    cp "$tsan_supp" "$root/etc/fileserver-tsan.supp"
    opts+=" suppressions=/etc/fileserver-tsan.supp"
  fi
  printf '[Service]\nEnvironment="TSAN_OPTIONS=%s"\n' "$opts" >>"$root/etc/systemd/system/$unit.d/sanitizer.conf"
fi
cp "$deb" "$root/root/fileserver.deb"

systemd-nspawn -q --keep-unit --register=no --private-network -b -D "$root" --machine="fs-test-$$" \
  >"$work/boot.log" 2>&1 </dev/null &
nspid=$!
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspid" | head -1 || true)
  [[ -n $leader ]] && break
  kill -0 "$nspid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $leader ]] || { tail -20 "$work/boot.log"; skip "systemd-nspawn could not boot a container here"; }
ct() { nsenter -t "$leader" -a "$@"; }
state=
for _ in $(seq 300); do
  state=$(ct systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running || $state == degraded ]] || { tail -20 "$work/boot.log"; skip "the container's systemd did not come up ($state)"; }
[[ $(ct readlink /proc/1/exe) == */systemd ]] || fail "PID 1 of the container is not systemd"
echo "container up: systemd is PID 1 ($state)"

wait_state() {  # wait_state STATE: the unit reaches it within 10 s
  for _ in $(seq 100); do
    [[ $(ct systemctl show -p ActiveState --value $unit) == "$1" ]] && return 0
    sleep 0.1
  done
  ct systemctl status $unit --no-pager || true
  fail "$unit is not $1"
}

ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /root/fileserver.deb \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
wait_state active
ct systemctl is-enabled -q $unit || fail "$unit not enabled by the install"

# The service runs as its own account with no capabilities at all.
check_process() {
  local pid status uid
  pid=$(ct systemctl show -p MainPID --value $unit)
  [[ $pid != 0 ]] || fail "no main process"
  status=$(ct cat "/proc/$pid/status")
  uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
  [[ $(ct getent passwd "$uid" | cut -d: -f1) == fileserver ]] || fail "the server runs as uid $uid, not fileserver"
  for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
    [[ $(awk -v c="$cap:" '$1 == c {print $2}' <<<"$status") == 0000000000000000 ]] ||
      fail "the server holds capabilities: $(grep "^$cap" <<<"$status")"
  done
  echo "$pid"
}
pid1=$(check_process)
ct systemctl status $unit --no-pager >"$work/status.txt" 2>&1 || true
grep -q 'Status: "Running"' "$work/status.txt" || { cat "$work/status.txt"; fail "no status line"; }

# A kernel connects over the container's loopback and is answered.
ini=$root/opt/FileServer/FileServer.ini
port=$(tr -d '\r' <"$ini" | sed -n '/^\[KERN_CONTROL_POINT\]/,/^\[/ s/^Port=\([0-9]*\)$/\1/p' | head -1)
[[ -n $port ]] || fail "no kernel port in FileServer.ini"
nsenter -t "$leader" -n "$BUILD/bin/kernclient" -w 1000 127.0.0.1 "$port" resources >"$work/kern.txt" 2>&1 || true
grep -q msResourceInfo "$work/kern.txt" || { cat "$work/kern.txt"; fail "the kernel got no resource list"; }

ct systemd-analyze security $unit --no-pager >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$work/security.txt")
[[ -n $exposure ]] || { cat "$work/security.txt"; fail "systemd-analyze security gave no score"; }
echo "systemd-analyze security (booted): exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e < 5.0) }' || { cat "$work/security.txt"; fail "exposure $exposure"; }

# Restart and stop are clean: a new process, then an exit systemd calls a success.
ct systemctl restart $unit
wait_state active
pid2=$(check_process)
[[ $pid2 != "$pid1" ]] || fail "restart kept the old process"
ct systemctl stop $unit
wait_state inactive
[[ $(ct systemctl show -p Result --value $unit) == success ]] ||
  { ct journalctl -u $unit --no-pager | tail -20; fail "the stop was not clean"; }
logs=$root/opt/FileServer/Logs
grep -rqa "FileServer Service Start OK." "$logs" || fail "the server's log has no start"

# Purge takes the package and leaves the messages.
ct systemctl start $unit
wait_state active
msg=$root/opt/FileServer/FileServer/1/000/000/001.fsf
mkdir -p "$(dirname "$msg")"
echo message >"$msg"
ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q fileserver >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge"; }
ct systemctl cat $unit >/dev/null 2>&1 && fail "the unit is left after purge"
[[ $(ct systemctl show -p ActiveState --value $unit) != active ]] || fail "the service runs after purge"
[[ -e $msg && -e $ini && -d $logs ]] || fail "purge took the messages, the configuration or the logs"
[[ ! -e $root/opt/FileServer/FileServer.bin ]] || fail "purge left the program"
echo "systemd in a container: install, run as fileserver without capabilities, kernel, restart, stop, purge OK"
