#!/usr/bin/python3
"""A hostile POP3 or IMAP4 server for tests: it announces 2147483647 waiting
messages and then refuses every one (--refuse) or hands out the same small
mail for every number asked (--deliver).

  hostile_mail_server.py pop3|imap refuse|deliver

Prints "READY <port>" once it listens on 127.0.0.1, then one line
"FETCH <n>" for every message asked for.
"""
import socketserver
import sys

KIND, MODE = sys.argv[1], sys.argv[2]
COUNT = 2147483647
MAIL = b"From: a@example.org\r\nSubject: again\r\n\r\nthe same mail\r\n"


def fetched(n):
    print("FETCH", n, flush=True)


class Pop3(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text if isinstance(text, bytes) else text.encode())

    def handle(self):
        self.send("+OK hostile ready\r\n")
        for raw in self.rfile:
            words = raw.decode("latin-1").strip().split()
            if not words:
                continue
            cmd = words[0].upper()
            if cmd == "CAPA":
                self.send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")
            elif cmd in ("USER", "PASS", "NOOP", "DELE", "RSET"):
                self.send("+OK\r\n")
            elif cmd == "STAT":
                self.send("+OK %d 1000\r\n" % COUNT)
            elif cmd == "RETR":
                fetched(words[1])
                if MODE == "refuse":
                    self.send("-ERR no such message\r\n")
                else:
                    self.send(b"+OK\r\n" + MAIL + b".\r\n")
            elif cmd == "QUIT":
                self.send("+OK bye\r\n")
                return
            else:
                self.send("-ERR unknown\r\n")


class Imap(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text if isinstance(text, bytes) else text.encode())

    def handle(self):
        self.send("* OK [CAPABILITY IMAP4rev1] hostile ready\r\n")
        for raw in self.rfile:
            words = raw.decode("latin-1").strip().split()
            if len(words) < 2:
                continue
            tag, cmd = words[0], words[1].upper()
            if cmd == "CAPABILITY":
                self.send("* CAPABILITY IMAP4rev1\r\n%s OK done\r\n" % tag)
            elif cmd in ("LOGIN", "NOOP", "STORE", "CLOSE", "EXPUNGE"):
                self.send("%s OK done\r\n" % tag)
            elif cmd in ("SELECT", "EXAMINE"):
                self.send("* %d EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1] ok\r\n"
                          "%s OK [READ-WRITE] selected\r\n" % (COUNT, tag))
            elif cmd == "SEARCH":
                self.send("* SEARCH\r\n%s OK done\r\n" % tag)
            elif cmd in ("FETCH", "UID"):
                n = words[2]
                fetched(n)
                if MODE == "refuse":
                    self.send("%s NO no such message\r\n" % tag)
                else:
                    self.send(b"* %s FETCH (BODY[] {%d}\r\n" % (n.encode(), len(MAIL)) + MAIL +
                              b")\r\n" + tag.encode() + b" OK done\r\n")
            elif cmd == "LOGOUT":
                self.send("* BYE\r\n%s OK bye\r\n" % tag)
                return
            else:
                self.send("%s BAD unknown\r\n" % tag)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Pop3 if KIND == "pop3" else Imap)
print("READY", server.server_address[1], flush=True)
server.serve_forever()
