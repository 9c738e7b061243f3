"""Command line of the simulator."""

import argparse
import json
import os
import signal
import socket
import sys
import threading

from .catalogue import Catalogue
from .control import Commands, ControlServer, run_commands
from .server import SimError, Simulator, load_token_checker
from .transcript import Transcript


def _parse_hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    try:
        return host.strip("[]"), int(port)
    except ValueError:
        raise argparse.ArgumentTypeError("bad port in %r" % text)


def build_parser():
    p = argparse.ArgumentParser(prog="printer_sim.py", description="Simulated printer control service.")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", type=_parse_hostport, metavar="HOST:PORT",
                       help="listen on a loopback address; port 0 picks a free port")
    where.add_argument("--unix", metavar="PATH", help="listen on a Unix stream socket")
    p.add_argument("--control", default="tcp:127.0.0.1:0",
                   help="control channel address: tcp:HOST:PORT (loopback) or unix:PATH (default %(default)s)")
    p.add_argument("--ready-file", help="write the bound addresses here (JSON) once ready")
    p.add_argument("--transcript", help="also write the transcript here, one JSON object per line")
    p.add_argument("--transcript-raw-limit", type=int, default=256,
                   help="raw payloads up to this size are kept whole in the transcript (default %(default)s)")
    p.add_argument("--api-version", default="1.11.0", help="api_version of the handshake reply")
    p.add_argument("--no-api-version", action="store_true", help="leave api_version out of the handshake")
    p.add_argument("--machine-name", default="SimPrinter")
    p.add_argument("--replies", action="append", default=[], metavar="TABLE.json",
                   help="method table(s) over the built-in one: wire name -> params, result kind, reply")
    p.add_argument("--auth", choices=["none", "token", "packet"], default="none")
    p.add_argument("--token", action="append", default=[], help="an access token that authenticates")
    p.add_argument("--token-checker", metavar="MODULE:FUNC",
                   help="a Python callable check(token, info) -> bool instead of the token list")
    p.add_argument("--relay-packet", action="append", default=[], metavar="JSON",
                   help="an accepted auth_packet: {\"call_id\":..,\"client_code\":..,\"printer_id\":..}")
    p.add_argument("--packet-checker", metavar="MODULE:FUNC",
                   help="a Python callable check(packet, info) -> bool instead of the packet list")
    p.add_argument("--file", action="append", default=[], metavar="PRINTERPATH=LOCALFILE",
                   help="a file the printer holds for downloads")
    p.add_argument("--script", metavar="COMMANDS.json", help="control commands (a JSON list) run at start")
    p.add_argument("--no-param-check", action="store_true", help="do not check request parameters")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (a test harness's lifeline)")
    return p


def _listen_control(address):
    if address.startswith("unix:"):
        path = address[5:]
        if os.path.exists(path):
            os.unlink(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(8)
        return sock, "unix:" + path
    if not address.startswith("tcp:"):
        raise SimError("control address must start with tcp: or unix:")
    host, port = _parse_hostport(address[4:])
    if host not in ("127.0.0.1", "localhost", "::1"):
        raise SimError("control channel listens on loopback only")
    family = socket.AF_INET6 if host == "::1" else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1" if host == "localhost" else host, port))
    sock.listen(8)
    h, p = sock.getsockname()[:2]
    return sock, "tcp:%s:%d" % (h, p)


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        catalogue = Catalogue().load()
        for table in args.replies:
            catalogue.load(table)
        sim = Simulator(Transcript(args.transcript, args.transcript_raw_limit), catalogue)
        cfg = sim.config
        cfg.api_version = None if args.no_api_version else args.api_version
        cfg.machine_name = args.machine_name
        cfg.auth = args.auth
        cfg.tokens = set(args.token)
        cfg.param_check = not args.no_param_check
        if args.token_checker:
            cfg.token_checker = load_token_checker(args.token_checker)
        if args.packet_checker:
            cfg.packet_checker = load_token_checker(args.packet_checker)
        for text in args.relay_packet:
            packet = json.loads(text)
            cfg.packets.append({k: packet.get(k) for k in ("call_id", "client_code", "printer_id")})
        for item in args.file:
            path, sep, local = item.partition("=")
            if not sep:
                raise SimError("--file wants PRINTERPATH=LOCALFILE")
            with open(local, "rb") as f:
                sim.files[path] = f.read()
        sim.commands = Commands(sim)
        sim.commands.snapshot()
        if args.tcp:
            sim.address = sim.listen_tcp(*args.tcp)
        else:
            sim.address = sim.listen_unix(args.unix)
        control_sock, control_address = _listen_control(args.control)
        if args.script:
            with open(args.script, "rb") as f:
                run_commands(sim, json.load(f))
    except (SimError, OSError, ValueError) as e:
        print("printer_sim: %s" % e, file=sys.stderr)
        return 2

    control = ControlServer(sim)
    sim.serve()

    def control_loop():
        while not sim.stopped.is_set():
            try:
                client, _ = control_sock.accept()
            except OSError:
                return
            control.handle(client)
    threading.Thread(target=control_loop, daemon=True).start()

    # Handlers go in before the ready line: a test may stop the simulator as soon as it reads it.
    signal.signal(signal.SIGTERM, lambda *_: sim.stopped.set())
    signal.signal(signal.SIGINT, lambda *_: sim.stopped.set())

    ready = {"address": sim.address, "control": control_address, "pid": os.getpid()}
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ready, f)
        os.replace(tmp, args.ready_file)  # readers never see half a file
    print("printer_sim ready %s control %s" % (sim.address, control_address), flush=True)

    if args.exit_on_stdin_eof:
        def lifeline():
            # The descriptor itself, not sys.stdin: a daemon thread blocked inside the buffered
            # reader holds its lock, and shutdown after a signal then aborts the interpreter.
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except (OSError, ValueError):
                pass
            sim.stopped.set()
        threading.Thread(target=lifeline, daemon=True).start()
    while not sim.stopped.wait(0.5):
        pass
    sim.stop()
    try:
        control_sock.close()
        if control_address.startswith("unix:"):
            os.unlink(control_address[5:])
    except OSError:
        pass
    sim.transcript.close()
    return 0
