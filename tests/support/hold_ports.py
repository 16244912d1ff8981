#!/usr/bin/env python3
"""Prints N ports on one line for servers a shell test starts next, and
holds them until its standard input closes (the test's end): each is kept
by a socket bound to every address with SO_REUSEADDR, never listening, so
no other bind or outgoing connection is handed the port meanwhile, while
the server's own bind and listen beside it succeed (see FreePort in
net.h). In bash:

    coproc HELD { python3 hold_ports.py 3; }
    read -r kp cp dp <&"${HELD[0]}"
"""
import socket
import sys


def main():
    held = []
    for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        held.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in held), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
