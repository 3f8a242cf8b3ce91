#!/usr/bin/env python3
"""Writes the seed corpora under corpus/. Each seed is laid out the way the
targets read it with FuzzedDataProvider: strings and byte runs from the
front, integers from the back. Run from anywhere; it rewrites the seeds."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_SIZE = 1498
PF_BDF_OFFSET = 68
VF_COUNT_OFFSET = 78


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target consumes it

    def string(self, text):
        """ConsumeRandomLengthString: a backslash is doubled, '\\' + other ends it."""
        self.front += text.replace(b"\\", b"\\\\") + b"\\|"

    def raw(self, data):
        self.front += data

    def integer(self, value, low, high):
        """ConsumeIntegralInRange: most significant byte consumed first."""
        span, width = high - low, 0
        while width < 64 and (span >> width) > 0:
            width += 8
        offset = value - low
        for shift in range(width - 8, -8, -8):
            self.back.append((offset >> shift) & 0xFF)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, seed):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(seed.data())


def getinstance(name, key, entries):
    """entries None: no property list at all."""
    seed = Seed()
    seed.string(key)
    seed.integer(-1 if entries is None else len(entries), -1, 6)
    for entry in entries or []:
        seed.string(entry)
    write("getinstance", name, seed)


# Device behaviour bytes: bit 0-1 present, bits 2-3 open errno, bits 4-5 refuse request 8.
ABSENT, PRESENT, OPEN_EACCES, REFUSES_GET = 0x00, 0x01, 0x09, 0x31


def discovery(name, devices, list_choice=0, list_entry=b""):
    """devices: 8 (behaviour, patch offset, patch bytes) triples."""
    seed = Seed()
    for behaviour, offset, patch in devices:
        seed.integer(behaviour, 0, 255)
        seed.integer(len(patch), 0, RECORD_SIZE)
        seed.raw(patch)
        seed.integer(offset, 0, RECORD_SIZE - len(patch))
    seed.integer(list_choice, 0, 3)
    if list_choice == 3:
        seed.string(list_entry)
    write("discovery", name, seed)


def plain(behaviour):
    return (behaviour, 0, b"")


def pf_bdf(behaviour, text):
    return (behaviour, PF_BDF_OFFSET, text)


getinstance("count", b"3b:00.0", [b"4"])
getinstance("hex_count_then_name", b"3b:00.0", [b"0x10", b"vfnum"])
getinstance("refused_change", b"af:00.0", [b"4"])
getinstance("eight_char_key", b"12:34.56", [b"vfnum"])
getinstance("negative", b"3b:00.0", [b"-1"])
getinstance("unknown_key", b"3b:00.1", [b"4"])
getinstance("no_list", b"3b:00.0", None)
getinstance("empty_list", b"3b:00.0", [])
getinstance("embedded_nul", b"3b:00.0\0x", [b" 7\0junk", b"\xc3\xa9"])

discovery("three_gpus", [plain(PRESENT), plain(ABSENT), plain(ABSENT), plain(PRESENT),
                         plain(ABSENT), plain(PRESENT), plain(ABSENT), plain(ABSENT)])
discovery("pf_bdf_without_nul", [pf_bdf(PRESENT, b"ab:cd.ef"), pf_bdf(PRESENT, b"\0"),
                                  pf_bdf(PRESENT, b"01:00.0\0")] + [plain(ABSENT)] * 5, 1)
discovery("open_error_then_refusal", [plain(PRESENT), plain(OPEN_EACCES), plain(PRESENT),
                                      plain(REFUSES_GET), plain(PRESENT)] + [plain(ABSENT)] * 3, 2)
discovery("whole_record", [(PRESENT, 0, bytes([0xFF]) * RECORD_SIZE)] + [plain(ABSENT)] * 7,
          3, b"VFNUM")
discovery("vf_count", [(PRESENT, VF_COUNT_OFFSET, b"\x10\x00\x00\x00")] * 8, 0)
discovery("none", [plain(ABSENT)] * 8)
