#!/usr/bin/python3
"""A real SMTP server for the tests, built on Debian's python3-aiosmtpd.

Modes: plain, starttls (STARTTLS offered and required before MAIL) and tls (implicit TLS
from the first byte). With --user the server offers AUTH LOGIN/PLAIN, accepts only that
user and password, and refuses MAIL before a login.

Every accepted message is written to the output folder as msg-NNNN.eml (the raw bytes)
and msg-NNNN.json (envelope, TLS and login state, and the message as Python's own e-mail
parser reads it). Session events (connect, ehlo, starttls, auth, mail, rcpt, data, quit,
lost) are appended to events.jsonl. When the server listens it prints "PORT <n>".
"""
import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import signal
import ssl
import sys
import threading
import warnings

warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_lock = threading.Lock()
_counter = {"conn": 0, "msg": 0}


def _write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Recorder:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.events_path = os.path.join(out_dir, "events.jsonl")

    def event(self, conn_id, name, **fields):
        record = {"conn": conn_id, "event": name}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with _lock:
            with open(self.events_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


def _tls_active(server):
    transport = server.transport
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class Handler:
    def __init__(self, recorder, refused):
        self.recorder = recorder
        self.refused = {a.lower() for a in refused}

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.recorder.event(server.conn_id, "ehlo", hostname=hostname, tls=_tls_active(server))
        return responses

    def handle_STARTTLS(self, server, session, envelope):
        self.recorder.event(server.conn_id, "starttls")
        return True

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.recorder.event(server.conn_id, "mail", address=address, tls=_tls_active(server))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        refused = address.lower() in self.refused
        self.recorder.event(server.conn_id, "rcpt", address=address, refused=refused)
        if refused:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        if isinstance(raw, str):
            raw = raw.encode("utf-8", "surrogateescape")
        with _lock:
            _counter["msg"] += 1
            number = _counter["msg"]
        base = os.path.join(self.recorder.out_dir, "msg-%04d" % number)
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        try:
            body = parsed.get_content()
        except Exception as exc:  # a body the parser cannot decode is itself a finding
            body = None
            body_error = str(exc)
        else:
            body_error = None
        login = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        info = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": _tls_active(server),
            "auth_login": login,
            "ehlo": session.host_name,
            "header_names": list(parsed.keys()),
            "headers": {k: str(v) for k, v in parsed.items()},
            "content_type": parsed.get_content_type(),
            "charset": parsed.get_content_charset(),
            "body": body,
            "body_error": body_error,
            "defects": [type(d).__name__ for d in parsed.defects],
        }
        _write_atomic(base + ".eml", raw)
        _write_atomic(base + ".json", json.dumps(info, ensure_ascii=False, indent=1).encode("utf-8"))
        self.recorder.event(server.conn_id, "data", message=number)
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        self.recorder.event(server.conn_id, "quit")
        return "221 Bye"


class RecordingSMTP(SMTP):
    def __init__(self, *args, recorder, **kwargs):
        super().__init__(*args, **kwargs)
        self.recorder = recorder
        self.conn_id = None

    def connection_made(self, transport):
        if self.conn_id is None:
            with _lock:
                _counter["conn"] += 1
                self.conn_id = _counter["conn"]
            self.recorder.event(self.conn_id, "connect")
        super().connection_made(transport)

    def connection_lost(self, error):
        self.recorder.event(self.conn_id, "lost")
        super().connection_lost(error)


def make_authenticator(recorder, user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode("utf-8")
              and auth_data.password == password.encode("utf-8"))
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else None
        recorder.event(server.conn_id, "auth", mechanism=mechanism, login=login, success=ok,
                       tls=_tls_active(server))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    recorder = Recorder(args.out)
    handler = Handler(recorder, args.refuse_rcpt)

    context = None
    if args.mode in ("starttls", "tls"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    kwargs = {
        "hostname": "smtp.velk.test",
        "auth_require_tls": False,
        "enable_SMTPUTF8": True,
    }
    if args.mode == "starttls":
        kwargs["tls_context"] = context
        kwargs["require_starttls"] = True
    if args.user:
        kwargs["authenticator"] = make_authenticator(recorder, args.user, args.password)
        kwargs["auth_required"] = True

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return RecordingSMTP(handler, recorder=recorder, loop=loop, **kwargs)

    server = loop.run_until_complete(loop.create_server(
        factory, host=args.host, port=0, ssl=context if args.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    loop.add_signal_handler(signal.SIGINT, lambda: stop.done() or stop.set_result(None))
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()


if __name__ == "__main__":
    main()
