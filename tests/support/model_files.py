"""Model files of a distribution, written for tests and demos.

A model file is either a plain network or, with a header, the magic
0x8034dbe2, the network's byte count (both little-endian 32-bit), the network
and extra data. Enciphered files are one RC4 stream over the whole file, keyed
with the 128-byte block of the model family from the library's key table
(src/inference/model_keys_table.cpp, families in the order of ModelKeyId in
src/inference/model_keys.hpp). When LUMIVEX_MODEL_KEYS_FILE names a key file,
its blocks are used instead, as the library does.
"""
import os
import re
import struct

MODEL_MAGIC = 0x8034DBE2
KEY_LENGTH = 128
MODELS_DIR = os.path.join("share", "processing_block")

_SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def _key_families(source_dir):
    """Family names in table order, up to the first one given a value."""
    path = os.path.join(source_dir, "src", "inference", "model_keys.hpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"enum class ModelKeyId[^{]*\{(.*?)\};", text, re.S)
    if body is None:
        raise RuntimeError("ModelKeyId not found in " + path)
    names = []
    for item in body.group(1).split(","):
        item = re.sub(r"//[^\n]*", "", item).strip()
        if not item:
            continue
        if "=" in item:
            break
        names.append(item)
    return names


def _key_table(source_dir):
    override = os.environ.get("LUMIVEX_MODEL_KEYS_FILE", "")
    if override:
        with open(override, "rb") as f:
            return f.read()
    path = os.path.join(source_dir, "src", "inference", "model_keys_table.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"kBuiltinModelKeys\[(\d+)\]\s*=\s*\{(.*?)\};", text, re.S)
    if body is None:
        raise RuntimeError("kBuiltinModelKeys not found in " + path)
    table = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]{2})", body.group(2)))
    if len(table) != int(body.group(1)):
        raise RuntimeError("key table of %d bytes, %s declared" % (len(table), body.group(1)))
    return table


def model_key(family, source_dir=_SOURCE_DIR):
    """The 128-byte key block of a model family (a ModelKeyId name)."""
    names = _key_families(source_dir)
    if family not in names:
        raise KeyError("no model key family " + family)
    table = _key_table(source_dir)
    start = names.index(family) * KEY_LENGTH
    if len(table) < start + KEY_LENGTH:
        raise RuntimeError("the key table is too short for " + family)
    return table[start:start + KEY_LENGTH]


def rc4(data, key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray(data)
    i = j = 0
    for k in range(len(out)):
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out[k] ^= s[(s[i] + s[j]) & 255]
    return bytes(out)


def with_header(network, extra=b""):
    """Header, network and extra data."""
    return struct.pack("<II", MODEL_MAGIC, len(network)) + network + extra


def prior_table(priors):
    """Signed 32-bit count, then (cx, cy, h, w) float32 per prior."""
    out = bytearray(struct.pack("<i", len(priors)))
    for prior in priors:
        out += struct.pack("<4f", *prior)
    return bytes(out)


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def default_model_path(root, unit_folder, modification, version):
    """<root>/share/processing_block/<unit folder>/<modification>/<version>.enc"""
    return os.path.join(root, MODELS_DIR, unit_folder, modification, "%d.enc" % version)


def write_enciphered(path, data, family, source_dir=_SOURCE_DIR):
    write_atomically(path, rc4(data, model_key(family, source_dir)))
