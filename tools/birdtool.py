#!/usr/bin/env python3
"""Packs BIRD firmware files from a text manifest and prints their contents.

  birdtool.py pack MANIFEST -o OUT.bird     (MANIFEST "-" reads standard input)
  birdtool.py show FILE.bird

File: "bird", a 2-byte version, then one zlib stream. Content: u32 block count, blocks
(type/flags byte, u32 length, payload), u32 checksum; all framing big-endian.

Manifest: one directive per line, tokens split like a shell command line, "#" starts a
comment. Paths are relative to the manifest's directory (the working directory for "-").

Blocks, written in manifest order:
  loader ADDRESS DATA...           type 0: load address word, then the image
  firmware ADDRESS DATA...         type 1
  description build=B version=V serial=S model=M
                                   type 4: four 16-character fields, space padded
  serial-locations SERIAL DESCRIPTOR
                                   type 2: two addresses (0 = none)
  entry ADDRESS                    type 5
  block TYPE DATA...               any type 0-31 with a raw payload

DATA is any sequence of: file=PATH, hex=HEX, text=TEXT, zeros=N, fill=N:BYTE,
random=N[:SEED], be32=VALUE, le32=VALUE, and image-header=VERSION,BUILD,MODEL[,SERIAL]: the
20-byte header by which the virtual module knows the firmware image it boots ("MVFW", then
little-endian words: the version packed as the modules pack it from "a.b.c" or given as a
number, the build, the model, and the address of the image's serial-number word or 0; see
sim/README.md). Every block also takes flags=0..7 and, to make broken files, length=N (the
length field written instead of the payload's size).

File-level directives (for broken or unusual files):
  signature TEXT          4 bytes instead of "bird"
  header-version HEX      2 bytes, e.g. 0101 (default) or 0001
  declared-blocks N       block count written instead of the real one
  checksum VALUE|none     checksum word (default: CRC-32 of the content before it), or none
  trailing DATA...        bytes after the checksum, inside the content
  cut-content N           keep only the first N content bytes
  level N|none            zlib level (default 9); none stores the content uncompressed
  ratio R [extra=D] [type=T]
                          append a padding block of type T (default 3) sized so that the
                          content inflates to exactly R x its compressed size, plus D bytes
  append DATA...          bytes after the zlib stream
  cut-file N              keep only the first N bytes of the file

Recovery builds:
  encipher W0 W1 W2 W3    encipher every firmware image for the chip whose identifier (the
                          fingerprint, four 32-bit words) is given, as an LPC recovery build
                          carries them; the updater deciphers them with the chip's fingerprint
"""

import argparse
import os
import random as _random
import shlex
import struct
import sys
import zlib

BLOCK_NAMES = {0: "loader", 1: "firmware", 2: "serial-locations", 4: "description", 5: "entry"}


class ManifestError(Exception):
    pass


def _int(text):
    try:
        return int(text, 0)
    except ValueError:
        raise ManifestError(f"not a number: {text!r}") from None


def _data(token, base_dir):
    key, sep, value = token.partition("=")
    if not sep:
        raise ManifestError(f"expected KEY=VALUE, got {token!r}")
    if key == "file":
        path = value if os.path.isabs(value) else os.path.join(base_dir, value)
        with open(path, "rb") as f:
            return f.read()
    if key == "hex":
        return bytes.fromhex(value)
    if key == "text":
        return value.encode("latin-1")
    if key == "zeros":
        return bytes(_int(value))
    if key == "fill":
        count, _, byte = value.partition(":")
        return bytes([_int(byte)]) * _int(count)
    if key == "random":
        count, _, seed = value.partition(":")
        return _random.Random(_int(seed) if seed else 0).randbytes(_int(count))
    if key == "be32":
        return struct.pack(">I", _int(value) & 0xFFFFFFFF)
    if key == "le32":
        return struct.pack("<I", _int(value) & 0xFFFFFFFF)
    if key == "image-header":
        return _image_header(value)
    raise ManifestError(f"unknown data source {key!r}")


def _version_word(text):
    """A version "a.b.c" packed as the modules pack it, or a number as it stands."""
    parts = text.split(".")
    if len(parts) != 3:
        return _int(text) & 0xFFFFFFFF
    major, minor, patch = (_int(p) for p in parts)
    if major > 2 or (major == 2 and minor > 14):
        return 0x2F000000 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF)
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFFFFFF)


def _image_header(value):
    fields = value.split(",")
    if len(fields) not in (3, 4):
        raise ManifestError("image-header needs VERSION,BUILD,MODEL[,SERIAL_ADDRESS]")
    serial = _int(fields[3]) if len(fields) == 4 else 0
    return b"MVFW" + struct.pack("<IIII", _version_word(fields[0]), _int(fields[1]) & 0xFFFFFFFF,
                                 _int(fields[2]) & 0xFFFFFFFF, serial & 0xFFFFFFFF)


def _field(text):
    raw = text.encode("latin-1")[:16]
    return raw + b" " * (16 - len(raw))


class Block:
    def __init__(self, type_, payload, flags=0, length=None):
        self.type, self.payload, self.flags, self.length = type_, payload, flags, length

    def encode(self):
        length = len(self.payload) if self.length is None else self.length
        return bytes([(self.flags << 5) | self.type]) + struct.pack(">I", length & 0xFFFFFFFF) + self.payload


def _block_options(tokens, base_dir):
    """Splits flags=/length= off a token list; the rest is DATA."""
    payload, flags, length = b"", 0, None
    for token in tokens:
        if token.startswith("flags="):
            flags = _int(token[6:])
            if not 0 <= flags <= 7:
                raise ManifestError("flags must be 0-7")
        elif token.startswith("length="):
            length = _int(token[7:])
        else:
            payload += _data(token, base_dir)
    return payload, flags, length


def pack_manifest(text, base_dir="."):
    """Returns the bytes of the BIRD file that the manifest describes."""
    blocks = []
    opts = {"signature": b"bird", "version": b"\x01\x01", "declared": None, "checksum": "crc",
            "trailing": b"", "cut_content": None, "level": 9, "ratio": None, "append": b"", "cut_file": None,
            "encipher": None}
    for number, line in enumerate(text.splitlines(), 1):
        try:
            tokens = shlex.split(line, comments=True)
            if not tokens:
                continue
            word, args = tokens[0], tokens[1:]
            if word in ("loader", "firmware"):
                if not args:
                    raise ManifestError(f"{word} needs an address")
                payload, flags, length = _block_options(args[1:], base_dir)
                blocks.append(Block(0 if word == "loader" else 1,
                                    struct.pack(">I", _int(args[0]) & 0xFFFFFFFF) + payload, flags, length))
            elif word == "description":
                fields = {"build": "", "version": "", "serial": "", "model": ""}
                rest = []
                for token in args:
                    key, sep, value = token.partition("=")
                    if sep and key in fields:
                        fields[key] = value
                    else:
                        rest.append(token)
                _, flags, length = _block_options(rest, base_dir)
                payload = b"".join(_field(fields[k]) for k in ("build", "version", "serial", "model"))
                blocks.append(Block(4, payload, flags, length))
            elif word == "serial-locations":
                if len(args) < 2:
                    raise ManifestError("serial-locations needs two addresses")
                _, flags, length = _block_options(args[2:], base_dir)
                blocks.append(Block(2, struct.pack(">II", _int(args[0]), _int(args[1])), flags, length))
            elif word == "entry":
                if not args:
                    raise ManifestError("entry needs an address")
                _, flags, length = _block_options(args[1:], base_dir)
                blocks.append(Block(5, struct.pack(">I", _int(args[0])), flags, length))
            elif word == "block":
                if not args:
                    raise ManifestError("block needs a type")
                type_ = _int(args[0])
                if not 0 <= type_ <= 31:
                    raise ManifestError("block type must be 0-31")
                payload, flags, length = _block_options(args[1:], base_dir)
                blocks.append(Block(type_, payload, flags, length))
            elif word == "signature":
                opts["signature"] = args[0].encode("latin-1")
            elif word == "header-version":
                opts["version"] = bytes.fromhex(args[0])
            elif word == "declared-blocks":
                opts["declared"] = _int(args[0])
            elif word == "checksum":
                opts["checksum"] = None if args[0] == "none" else _int(args[0])
            elif word == "trailing":
                opts["trailing"] += b"".join(_data(t, base_dir) for t in args)
            elif word == "cut-content":
                opts["cut_content"] = _int(args[0])
            elif word == "level":
                opts["level"] = None if args[0] == "none" else _int(args[0])
            elif word == "ratio":
                extra, pad_type = 0, 3
                for token in args[1:]:
                    key, _, value = token.partition("=")
                    if key == "extra":
                        extra = _int(value)
                    elif key == "type":
                        pad_type = _int(value)
                    else:
                        raise ManifestError(f"unknown ratio option {token!r}")
                opts["ratio"] = (_int(args[0]), extra, pad_type)
            elif word == "append":
                opts["append"] += b"".join(_data(t, base_dir) for t in args)
            elif word == "cut-file":
                opts["cut_file"] = _int(args[0])
            elif word == "encipher":
                if len(args) != 4:
                    raise ManifestError("encipher needs the four words of a chip identifier")
                opts["encipher"] = b"".join(struct.pack(">I", _int(w) & 0xFFFFFFFF) for w in args)
            else:
                raise ManifestError(f"unknown directive {word!r}")
        except (ManifestError, IndexError, ValueError, OSError) as e:
            raise ManifestError(f"line {number}: {e}") from None

    if opts["encipher"] is not None:
        for block in blocks:
            if block.type == 1:
                block.payload = block.payload[:4] + encipher(block.payload[4:], opts["encipher"])

    def content_of(all_blocks):
        count = len(all_blocks) if opts["declared"] is None else opts["declared"]
        body = struct.pack(">I", count & 0xFFFFFFFF) + b"".join(b.encode() for b in all_blocks)
        if opts["checksum"] == "crc":
            body += struct.pack(">I", zlib.crc32(body))
        elif opts["checksum"] is not None:
            body += struct.pack(">I", opts["checksum"] & 0xFFFFFFFF)
        body += opts["trailing"]
        if opts["cut_content"] is not None:
            body = body[:opts["cut_content"]]
        return body

    def compress(body):
        return body if opts["level"] is None else zlib.compress(body, opts["level"])

    if opts["ratio"] is None:
        stream = compress(content_of(blocks))
    else:
        stream = _pad_to_ratio(blocks, content_of, compress, *opts["ratio"])
    data = opts["signature"] + opts["version"] + stream + opts["append"]
    if opts["cut_file"] is not None:
        data = data[:opts["cut_file"]]
    return data


def encipher(image, key):
    """The image as a recovery build carries it for the chip whose 16-byte identifier is key:
    each byte XOR the key byte at its position (mod 16) XOR the previous plain byte."""
    out, previous = bytearray(len(image)), 0
    for i, byte in enumerate(image):
        out[i] = byte ^ key[i % 16] ^ previous
        previous = byte
    return bytes(out)


def _pad_to_ratio(blocks, content_of, compress, ratio, extra, pad_type):
    """Finds a padding block with len(content) == ratio * len(stream) + extra.

    The padding is j incompressible bytes and k zeros. Zeros make the content outgrow the
    stream, so for each j a coarse search finds where the difference crosses zero; the
    stream size wobbles with k, so the exact value is then looked for around that point,
    and j shifts the wobble when it is not there."""
    noise = _random.Random(1).randbytes(64)

    def miss(j, k):
        body = content_of(blocks + [Block(pad_type, noise[:j] + bytes(k))])
        stream = compress(body)
        return len(body) - ratio * len(stream) - extra, stream

    for j in range(len(noise)):
        k = 0
        for _ in range(200):
            diff, stream = miss(j, k)
            if diff >= 0:
                break
            k += max(1, -diff // 2)
        else:
            continue
        for delta in range(256):
            for k2 in (k - delta, k + delta):
                if k2 >= 0:
                    diff, stream = miss(j, k2)
                    if diff == 0:
                        return stream
    raise ManifestError("ratio: no padding size gives the exact ratio")


def describe(data, out):
    """Prints header, blocks and description; returns the list of problems found."""
    problems = []
    out.write(f"size:        {len(data)} bytes\n")
    if len(data) < 6:
        problems.append("file shorter than its 6-byte header")
        return problems
    sig, ver = data[:4], data[4:6]
    out.write(f"signature:   {sig!r}\n")
    out.write(f"version:     {ver.hex()}\n")
    if sig != b"bird":
        problems.append("signature is not 'bird'")
    if 0 in ver:
        problems.append("a version byte is zero")
    try:
        content = zlib.decompress(data[6:])
    except zlib.error as e:
        problems.append(f"content does not inflate: {e}")
        return problems
    compressed = len(data) - 6
    out.write(f"content:     {len(content)} bytes from {compressed} "
              f"(ratio {len(content) / compressed:.3f})\n")
    if len(content) > 8 * compressed:
        problems.append("content inflates to more than 8 times its compressed size")
    if len(content) < 4:
        problems.append("content too short for the block count")
        return problems
    declared = struct.unpack(">I", content[:4])[0]
    out.write(f"declared:    {declared} blocks\n")
    out.write("  #  type  name              flags  length      address\n")
    pos, found, description = 4, [], None
    while len(content) - pos > 4:
        if len(content) - pos < 5:
            problems.append(f"block header at content offset {pos} runs past the end")
            break
        tf = content[pos]
        length = struct.unpack(">I", content[pos + 1:pos + 5])[0]
        if length > len(content) - pos - 5:
            problems.append(f"block at content offset {pos} declares {length} bytes, "
                            f"{len(content) - pos - 5} follow")
            break
        payload = content[pos + 5:pos + 5 + length]
        type_, flags = tf & 0x1F, tf >> 5
        address = ""
        if type_ in (0, 1) and length >= 4:
            address = f"0x{struct.unpack('>I', payload[:4])[0]:08X}"
        out.write(f"{len(found):3}  {type_:4}  {BLOCK_NAMES.get(type_, 'other'):16}  {flags:5}  "
                  f"{length:10}  {address}\n")
        found.append((type_, payload))
        if type_ == 4 and description is None:
            description = payload
        pos += 5 + length
    else:
        if len(content) - pos < 4:
            problems.append("no room for the checksum")
        else:
            checksum = struct.unpack(">I", content[pos:pos + 4])[0]
            crc = zlib.crc32(content[:pos])
            out.write(f"checksum:    0x{checksum:08X} ({'CRC-32 of the content' if checksum == crc else 'not the CRC-32'})\n")
            if len(content) - pos - 4:
                problems.append(f"{len(content) - pos - 4} bytes after the checksum")
    if len(found) != declared:
        problems.append(f"{len(found)} blocks found, {declared} declared")
    if description is not None:
        if len(description) < 64:
            problems.append(f"description block holds {len(description)} bytes, not 64")
        else:
            f = [description[i:i + 16].decode("latin-1") for i in range(0, 64, 16)]
            out.write(f"description: build={f[0].strip()!r} version={f[1].strip()!r} "
                      f"serial={f[2].strip()!r} model={f[3].rstrip()!r}\n")
    for type_, payload in found:
        if type_ == 2:
            if len(payload) < 8:
                problems.append("serial-locations block shorter than 8 bytes")
            else:
                s, d = struct.unpack(">II", payload[:8])
                out.write(f"serial-locations: serial 0x{s:08X} descriptor 0x{d:08X}\n")
            break
    for type_, payload in found:
        if type_ == 5 and len(payload) >= 4:
            out.write(f"entry:       0x{struct.unpack('>I', payload[:4])[0]:08X}\n")
            break
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description="Pack or show BIRD firmware files.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pack", help="pack a BIRD file from a manifest")
    p.add_argument("manifest", help='manifest file, or "-" for standard input')
    p.add_argument("-o", "--output", required=True, help="BIRD file to write")
    s = sub.add_parser("show", help="print a BIRD file's header, blocks and description")
    s.add_argument("file")
    args = parser.parse_args(argv)

    if args.command == "pack":
        try:
            if args.manifest == "-":
                text, base = sys.stdin.read(), os.getcwd()
            else:
                with open(args.manifest, encoding="utf-8") as f:
                    text = f.read()
                base = os.path.dirname(os.path.abspath(args.manifest))
            data = pack_manifest(text, base)
        except (ManifestError, OSError) as e:
            print(f"birdtool: {e}", file=sys.stderr)
            return 1
        tmp = args.output + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, args.output)
        return 0

    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"birdtool: {e}", file=sys.stderr)
        return 1
    problems = describe(data, sys.stdout)
    for problem in problems:
        print(f"problem:     {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
