#!/usr/bin/env python3
"""Runs the reference update server behind nginx, on loopback, as any user.

  serve.py --data DIR [--state DIR] [--ready FILE] [--tls-name NAME]

At start-up it makes a private test CA and a server certificate with openssl, starts the
reference server (this process) on a free loopback port and nginx in front of it, with
plain HTTP and HTTPS on two more free ports. When both answer it writes, to standard
output and to --ready FILE:

  http_url=http://127.0.0.1:PORT/cgi/u
  https_url=https://127.0.0.1:PORT/cgi/u
  ca_file=STATE/ca.crt          the CA to trust (UPDATER_CA_FILE)
  request_log=STATE/requests.log every request target, one per line, as received
  state=STATE

and "READY". It runs until SIGTERM or SIGINT, then stops nginx and removes the state
folder (unless --state named one). Exits 77 when nginx or openssl is missing.
"""

import argparse
import ctypes
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replies  # noqa: E402

UNAVAILABLE = 77


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "mvupdate/1"

    def do_GET(self):
        self.server.record(self.path)
        path, _, query = self.path.partition("?")
        if path != "/cgi/u":
            reply = replies.Reply(404, "not found\n")
        else:
            try:
                reply = replies.answer(self.server.data_dir, query)
            except Exception as e:  # a broken data folder must not kill the server
                reply = replies.Reply(500, f"server error: {e}\n")
        try:
            self.deliver(reply)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def deliver(self, reply):
        if reply.stall:
            # Holds the connection without a byte until the server stops.
            self.server.stopping.wait(3600)
            self.close_connection = True
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", "text/plain")
        if reply.endless:
            # No length: the body ends only when the connection does, and nginx passes it
            # on chunked.
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(reply.body)))
        if reply.drip_ms:
            self.send_header("X-Accel-Buffering", "no")  # nginx passes each byte on at once
        self.end_headers()
        if not self.send(reply.body, reply.drip_ms):
            return
        # An endless reply goes on after its body with "A"s (a Base64 line that never ends)
        # until the client hangs up or the server stops.
        filler = b"A" * (1 if reply.drip_ms else 65536)
        while reply.endless and self.send(filler, reply.drip_ms):
            pass

    def send(self, data, drip_ms):
        """Writes data, one byte every drip_ms when set; False once the server stops."""
        if not drip_ms:
            self.wfile.write(data)
            return not self.server.stopping.is_set()
        for i in range(len(data)):
            if self.server.stopping.is_set():
                return False
            self.wfile.write(data[i:i + 1])
            self.server.stopping.wait(drip_ms / 1000)
        return True

    def log_message(self, *args):
        pass


class Backend(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, data_dir, request_log):
        super().__init__(("127.0.0.1", 0), Handler)
        self.data_dir = data_dir
        self.stopping = threading.Event()
        self._log_lock = threading.Lock()
        self._log = open(request_log, "a", encoding="latin-1", buffering=1)

    def record(self, target):
        with self._log_lock:
            self._log.write(target + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_program(name):
    return shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/usr/bin/{name}") if os.access(p, os.X_OK)), None)


def make_certificates(openssl, state, tls_name):
    def run(*args):
        subprocess.run([openssl, *args], cwd=state, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=Updater reference server test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", "tls.key", "-out", "tls.csr", "-subj", f"/CN={tls_name}")
    names = f"DNS:{tls_name}" if tls_name != "localhost" else "DNS:localhost,IP:127.0.0.1"
    with open(os.path.join(state, "tls.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "tls.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "1",
        "-days", "2", "-out", "tls.crt", "-extfile", "tls.ext")
    os.remove(os.path.join(state, "ca.key"))  # nothing else is ever signed with it


def die_with_parent():
    # nginx goes when this process goes, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_nginx(nginx, state, backend_port):
    """(process, http port, https port) once nginx has bound both ports; retries when a
    picked port was taken meanwhile."""
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        template = f.read()
    os.makedirs(os.path.join(state, "tmp"), exist_ok=True)
    pid_file = os.path.join(state, "nginx.pid")
    for _ in range(5):
        port, tls_port = free_port(), free_port()
        conf = (template.replace("@DIR@", state).replace("@PORT@", str(port))
                .replace("@TLSPORT@", str(tls_port)).replace("@BACKEND@", str(backend_port)))
        with open(os.path.join(state, "nginx.conf"), "w") as f:
            f.write(conf)
        proc = subprocess.Popen([nginx, "-p", state + "/", "-c", os.path.join(state, "nginx.conf"),
                                 "-e", os.path.join(state, "error.log")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        # The master writes its pid file only after every listening socket is bound.
        while proc.poll() is None and not os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        if proc.poll() is None and os.path.exists(pid_file):
            return proc, port, tls_port
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return None, 0, 0


def stop_nginx(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", required=True, help="the data folder (see README.md)")
    parser.add_argument("--state", help="folder for certificates, logs and nginx's files (kept)")
    parser.add_argument("--ready", help="file to write the URLs into once the server answers")
    parser.add_argument("--tls-name", default="localhost",
                        help="the only name in the server certificate (default localhost and 127.0.0.1)")
    args = parser.parse_args()

    nginx, openssl = find_program("nginx"), find_program("openssl")
    for name, path in (("nginx", nginx), ("openssl", openssl)):
        if path is None:
            print(f"serve.py: {name} is not installed", file=sys.stderr)
            return UNAVAILABLE

    state = os.path.abspath(args.state) if args.state else tempfile.mkdtemp(prefix="mvupdate-")
    os.makedirs(state, exist_ok=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    proc = None
    backend = None
    serving = False
    try:
        make_certificates(openssl, state, args.tls_name)
        backend = Backend(os.path.abspath(args.data), os.path.join(state, "requests.log"))
        proc, port, tls_port = start_nginx(nginx, state, backend.server_address[1])
        if proc is None:
            print(f"serve.py: nginx did not start (see {state}/error.log)", file=sys.stderr)
            return 1
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        serving = True
        info = (f"http_url=http://127.0.0.1:{port}/cgi/u\n"
                f"https_url=https://127.0.0.1:{tls_port}/cgi/u\n"
                f"ca_file={state}/ca.crt\n"
                f"request_log={state}/requests.log\n"
                f"state={state}\n")
        if args.ready:
            with open(args.ready + ".tmp", "w") as f:
                f.write(info)
            os.replace(args.ready + ".tmp", args.ready)
        sys.stdout.write(info + "READY\n")
        sys.stdout.flush()
        while not stop.wait(1):
            if proc.poll() is not None:
                print("serve.py: nginx stopped", file=sys.stderr)
                return 1
        return 0
    except subprocess.CalledProcessError as e:
        print(f"serve.py: openssl failed: {e.stderr.decode(errors='replace').strip()}", file=sys.stderr)
        return 1
    finally:
        if backend is not None:
            backend.stopping.set()
        if proc is not None:
            stop_nginx(proc)
        if serving:
            backend.shutdown()
        if backend is not None:
            backend.server_close()
        if not args.state:
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
