#!/usr/bin/python3
"""SMTP server for the tests: aiosmtpd on a loopback port, delivering each
received mail unchanged into <maildir-root>/<local part of each recipient>/new/
and writing one JSON line per event to the events file.

Prints READY when it listens. Stops on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--maildir-root", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--auth-requires-tls", action="store_true")
    p.add_argument("--discard", action="store_true", help="accept mails without storing them")
    p.add_argument("--mode", default="normal",
                   choices=["normal", "refuse", "drop", "silent", "reject-rcpt", "reject-data"])
    a = p.parse_args()

    events = open(a.events, "a", buffering=1)
    serial = [0]

    def log(kind, **fields):
        fields["event"] = kind
        events.write(json.dumps(fields) + "\n")

    def deliver(user, data):
        box = os.path.join(a.maildir_root, user)
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        serial[0] += 1
        name = "%020d.%06d.%d.smtp" % (time.time_ns(), serial[0], os.getpid())
        tmp = os.path.join(box, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(box, "new", name))
        return os.path.join(box, "new", name)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if a.mode == "reject-rcpt":
                return "550 5.1.1 No such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if a.mode == "reject-data":
                return "554 5.6.0 Message refused"
            data = envelope.original_content or envelope.content
            files = []
            for rcpt in ([] if a.discard else envelope.rcpt_tos):
                user = rcpt.split("@", 1)[0] or "postmaster"
                files.append(deliver(os.path.basename(user), data))
            auth = getattr(session, "auth_data", None)
            log("data", peer=session.peer[1], tls=server.transport.get_extra_info("ssl_object") is not None,
                auth=auth.login.decode() if isinstance(auth, LoginPassword) else None,
                mail_from=envelope.mail_from, rcpt=envelope.rcpt_tos, size=len(data), files=files)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user
              and auth_data.password.decode() == a.password)
        log("auth", mechanism=mechanism, ok=ok, tls=server.transport.get_extra_info("ssl_object") is not None)
        return AuthResult(success=ok, auth_data=auth_data)

    context = None
    if a.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)

    class LoggingSMTP(SMTP):
        def connection_made(self, transport):
            # A STARTTLS upgrade calls this again on the same connection.
            if self.transport is None:
                log("connect", peer=transport.get_extra_info("peername")[1])
            super().connection_made(transport)

        def connection_lost(self, exc):
            log("disconnect")
            super().connection_lost(exc)

    def factory():
        kwargs = dict(hostname="test.local", decode_data=False, enable_SMTPUTF8=False)
        if a.user or a.password:
            kwargs.update(authenticator=authenticator, auth_require_tls=a.auth_requires_tls)
        if a.tls == "starttls":
            kwargs.update(tls_context=context)
        return LoggingSMTP(Handler(), **kwargs)

    class Misbehaving(asyncio.Protocol):
        def connection_made(self, transport):
            log("connect", peer=transport.get_extra_info("peername")[1])
            if a.mode == "refuse":
                transport.write(b"554 5.3.2 No service here\r\n")
                transport.close()
            elif a.mode == "drop":
                transport.abort()
            # silent: never answers

    async def run():
        loop = asyncio.get_running_loop()
        stop = loop.create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
        make = Misbehaving if a.mode in ("refuse", "drop", "silent") else factory
        server = await loop.create_server(make, "127.0.0.1", a.port,
                                          ssl=context if a.tls == "implicit" else None, reuse_address=True)
        print("READY", flush=True)
        # Nobody reads the pipe after this: later output goes to a file.
        out = os.open(a.events + ".out", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.close(out)
        await stop
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
