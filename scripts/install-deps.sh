#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PKGS=(build-essential cmake ninja-build pkg-config
      # the web console: password hashes, JSON
      libsodium-dev nlohmann-json3-dev
      libboost-dev libsoxr-dev libspandsp-dev libsystemd-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libcurl4-openssl-dev libgmime-3.0-dev libpugixml-dev
      python3 sox openssl curl
      # repeated builds (a developer's, or CI on the same machine) hit its cache
      ccache
      # the Debian package: cpack needs dpkg-shlibdeps; systemd-analyze judges the unit
      dpkg-dev systemd adduser
      # Debian's own checker of the package
      lintian
      # the package under a real systemd: a Debian root booted with systemd-nspawn
      debootstrap systemd-container
      # the soak run's memory plot
      gnuplot-nox
      # real peers of the gateway tests, run unprivileged on loopback
      dovecot-imapd dovecot-pop3d python3-aiosmtpd nginx-light python3-requests
      # a replicated volume mounted twice through FUSE for the shared store's test
      glusterfs-server glusterfs-client
      # the console's pages in headless Chromium over its DevTools protocol; its metrics parsed
      chromium python3-websocket python3-prometheus-client
      # the metrics as a real scraper sees them: promtool checks the text and the rules
      prometheus)
[[ "${FS_WITH_FUZZ:-0}" == 1 ]] && PKGS+=(clang libclang-rt-14-dev)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
