"""The reference update server's answers, from a data directory (no HTTP here).

Data directory:
  SERIAL/                one folder per device, SERIAL = 8 upper-case hex digits
  SERIAL/*.bird          the device's builds; build number and version are read from each
                         file's description block (a file without one takes its build
                         number from a decimal file name and has no version)
  SERIAL/device.conf     optional: firmware ID, token, features, faults (see README.md)
  fingerprints           optional: "W0 W1 W2 W3 SERIAL BUILD" per line (hex words and
                         serial, build decimal or 0x-hex): the recovery table
  server.conf            optional: faults for every request, the ping included

Every configuration file is read again for every request, so faults can be switched
between requests without a restart.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import struct
import threading
import zlib
from urllib.parse import parse_qs

SERIAL_RE = re.compile(r"^[0-9A-Fa-f]{8}$")
DEFAULT_FIRMWARE_ID = "MVXFW1"
# The made tokens are signed with this key: it only makes them look like real ones.
TOKEN_KEY = b"reference update server"


class Reply:
    """What to send back: status, body, and how (fault) to send it."""

    def __init__(self, status, body, stall=False, drip_ms=0, endless=False):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.stall = stall
        self.drip_ms = drip_ms
        self.endless = endless


def ok(*lines):
    return Reply(200, "".join(f"{line}\n" for line in ["ok", *lines]))


def refusal(text):
    """A completed exchange whose first line is not "ok"."""
    return Reply(200, f"error {text}\n")


# ---------------------------------------------------------------- configuration

def read_conf(path):
    """key -> value settings and a list of fault lines ("fault OP KEY [VALUE]")."""
    settings, faults = {}, []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return settings, faults
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("fault "):
            words = line.split(None, 3)
            if len(words) >= 3:
                faults.append((words[1], words[2], words[3] if len(words) > 3 else ""))
            continue
        key, sep, value = line.partition("=")
        if sep:
            settings[key.strip()] = value.strip()
    return settings, faults


def faults_for(op, faults):
    """The faults that apply to op: key -> value."""
    return {key: value for fop, key, value in faults if fop in (op, "*")}


# ---------------------------------------------------------------- BIRD files

_cache_lock = threading.Lock()
_cache = {}


def describe(path):
    """(build, version) from the description block; (None, "") when there is none."""
    st = os.stat(path)
    stamp = (st.st_mtime_ns, st.st_size)
    with _cache_lock:
        hit = _cache.get(path)
        if hit and hit[0] == stamp:
            return hit[1]
    result = (None, "")
    try:
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] == b"bird" and len(data) > 6:
            content = zlib.decompress(data[6:])
            at = 4
            while at + 5 <= len(content) - 4:
                kind, length = content[at] & 0x1F, struct.unpack(">I", content[at + 1:at + 5])[0]
                payload = content[at + 5:at + 5 + length]
                at += 5 + length
                if kind == 4 and len(payload) >= 64:
                    digits = re.match(rb"\s*(\d+)", payload[0:15])
                    version = payload[16:31].split(b" ", 1)[0].decode("latin-1")
                    result = (int(digits.group(1)) if digits else None, version)
                    break
    except (OSError, zlib.error, struct.error):
        pass
    with _cache_lock:
        _cache[path] = (stamp, result)
    return result


def device_builds(device_dir):
    """build number -> (version, path) for every BIRD file of a device folder."""
    builds = {}
    try:
        names = sorted(os.listdir(device_dir))
    except OSError:
        return builds
    for name in names:
        if not name.endswith(".bird"):
            continue
        path = os.path.join(device_dir, name)
        build, version = describe(path)
        if build is None:
            stem = name[:-len(".bird")]
            if not stem.isdigit():
                continue
            build = int(stem)
        builds.setdefault(build, (version, path))
    return builds


# ---------------------------------------------------------------- the operations

def made_token(serial, features):
    def part(obj):
        text = json.dumps(obj, separators=(",", ":")).encode()
        return base64.urlsafe_b64encode(text).rstrip(b"=").decode()

    head = part({"alg": "HS256", "typ": "JWT"})
    body = part({"sn": serial, "features": features})
    signature = hmac.new(TOKEN_KEY, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{base64.urlsafe_b64encode(signature).rstrip(b'=').decode()}"


ODD_LINES = [
    "7",             # too short to be an entry
    "4321",          # a build without a version
    ";9.9.9",        # no build before the separator
    "1500;1.2\r",    # a version of two parts, a carriage return before the newline
    "1600;x.y.z",    # a version that is not numbers
    "",              # an empty line
]


def answer(data_dir, query):
    """The Reply for one raw query string of GET /cgi/u."""
    params = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
    op = params.get("op", "")
    _, global_faults = read_conf(os.path.join(data_dir, "server.conf"))
    serial = params.get("sn", "")
    device_dir = None
    settings, device_faults = {}, []
    if SERIAL_RE.match(serial):
        serial = serial.upper()
        device_dir = os.path.join(data_dir, serial)
        settings, device_faults = read_conf(os.path.join(device_dir, "device.conf"))
    faults = faults_for(op, global_faults + device_faults)

    if "status" in faults:
        return with_delivery(Reply(int(faults["status"]), f"error {faults['status']}\n"), faults)
    reply = operation(op, params, data_dir, serial, device_dir, settings, faults)
    if "first-line" in faults and reply.status == 200:
        rest = reply.body.split(b"\n", 1)[1] if b"\n" in reply.body else b""
        reply.body = faults["first-line"].encode() + b"\n" + rest
    return with_delivery(reply, faults)


def with_delivery(reply, faults):
    reply.stall = "stall" in faults
    reply.drip_ms = int(faults.get("drip") or 0)
    reply.endless = "endless" in faults
    return reply


def operation(op, params, data_dir, serial, device_dir, settings, faults):
    if op == "hi":
        return ok() if params.get("rv") == "2" else refusal("unsupported revision")
    if op == "fix":
        return recovery(data_dir, params.get("fp", ""))
    if op not in ("qu", "bird", "builds", "ent_jwt"):
        return Reply(404, "unknown op\n")
    if device_dir is None:
        return Reply(400, "bad serial number\n")
    builds = device_builds(device_dir)
    firmware = settings.get("firmware", DEFAULT_FIRMWARE_ID)
    # Hidden builds can be fetched by number but are neither listed nor the newest.
    hidden = {int(b) for b in settings.get("hidden", "").replace(",", " ").split() if b.isdigit()}
    listed = {build: entry for build, entry in builds.items() if build not in hidden}

    if op == "qu":
        if not os.path.isdir(device_dir):
            return refusal("unknown device")
        if not listed:
            return refusal("no builds")
        return ok(str(max(listed)), firmware)

    if op == "builds":
        lines = [f"{build};{version}" for build, (version, _) in sorted(listed.items())]
        if faults.get("lines") == "odd":
            # A second entry for a listed build comes last: the first one must stay.
            again = [f"{min(listed)};0.0.1"] if listed else []
            lines = ODD_LINES + lines + again
        return ok(*lines)

    if op == "bird":
        build = params.get("bld", "")
        if params.get("fw") != firmware:
            return refusal("unknown firmware")
        if not build.isdigit() or int(build) not in builds:
            return refusal("unknown build")
        with open(builds[int(build)][1], "rb") as f:
            text = base64.b64encode(f.read()).decode()
        kind = faults.get("data", "")
        if kind.startswith("truncated"):
            count = kind.split(None, 1)[1] if " " in kind else str(len(text) // 2)
            text = text[:int(count)]
        elif kind == "garbage":
            text = "".join("!" if i % 7 == 3 else c for i, c in enumerate(text))
        elif kind == "not-bird":
            text = base64.b64encode(b"This is not a BIRD file.\n" * 8).decode()
        elif kind == "none":
            return ok()
        return ok(text)

    # ent_jwt
    if faults.get("token") == "two-part":
        return ok("eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjAwMDAwMDAwIn0")
    token = settings.get("token")
    if not token:
        features = [f for f in settings.get("features", "").split(",") if f]
        token = made_token(serial, features)
    return ok(token)


def recovery(data_dir, fingerprint):
    words = fingerprint.split()
    try:
        with open(os.path.join(data_dir, "fingerprints"), encoding="utf-8") as f:
            rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    except OSError:
        rows = []
    for row in rows:
        if len(row) >= 6 and [w.upper() for w in row[:4]] == [w.upper() for w in words]:
            return ok(row[4].upper(), row[5])
    return refusal("unknown chip")
