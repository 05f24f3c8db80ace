#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_ini and fuzz_replay (corpus_ini/,
corpus_replay/) from readable descriptions.

The fuzzers read their input through libFuzzer's FuzzedDataProvider: numbers
are taken from the end of the input (last byte first), strings from the front
(a string ends at a backslash followed by another character; a doubled
backslash stands for one). Seed encodes values in that order.

    tests/fuzz/make_seeds.py        # rewrites both seed folders
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # values in the order the fuzzer takes them

    def u8(self, v):
        self.back.append(v & 0xFF)
        return self

    def u32(self, v):
        for shift in (24, 16, 8, 0):
            self.back.append((v >> shift) & 0xFF)
        return self

    def text(self, s):
        data = s.encode("latin-1") if isinstance(s, str) else s
        self.front += data.replace(b"\\", b"\\\\") + b"\\|"
        return self

    def rest(self, s):
        self.front += s.encode("latin-1") if isinstance(s, str) else s
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(folder, name, seed):
    path = os.path.join(HERE, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(seed.bytes())


# ------------------------------------------------------------------ INI ---
# mode: bit 0 = no file (when the text is empty), bit 1 = delete, bits 5-7 =
# reads - 1. A read: flags (bits 0+1 null section, 2+3 null key, 4 null
# default), section, key, default, buffer size (0 to 80). A name: how (0 =
# fuzzed text follows; 1 = the name of a key line, by index, when the file
# has more than one).

def name_text(seed, s):
    seed.u8(0)
    seed.text(s)


def name_index(seed, i):
    seed.u8(1)
    seed.u8(i)


def ini_seeds():
    module_ini = ("[Connection]\r\nPort=COM3\r\nSpeed=38400\r\nDebug=5\r\n"
                  "AutoRestartTime=500\r\n\r\n[User]\r\nLEDdaytime=48\r\n"
                  "LEDnighttime=16\r\nADF100Hz=Y\r\n")
    s = Seed().u8(2 << 5).text(module_ini)
    for section, key, dflt, size in [("Connection", "Port", "COM1", 58),
                                     ("Connection", "Speed", "38400", 3),
                                     ("User", "ADF100Hz", "Y", 1)]:
        s.u8(0)
        name_text(s, section)
        name_text(s, key)
        s.text(dflt).u8(size)
    name_text(s, "Connection")
    name_text(s, "Port")
    s.text("COM4")
    write("corpus_ini", "module_ini", s)

    quoted = ("; settings\n[Panel]\n  Mode = 'fast' \nName=\"a b\"\n"
              "[panel]\nMode=slow\n[Other]\nX=1")
    s = Seed().u8((1 << 5) | 2).text(quoted)
    s.u8(0)
    name_index(s, 0)
    name_index(s, 1)
    s.text("dflt").u8(80)
    s.u8(16)  # null default
    name_text(s, "OTHER")
    name_text(s, " x ")
    s.text("").u8(2)
    name_index(s, 0)
    name_index(s, 0)
    s.text("")
    write("corpus_ini", "quotes_comments_delete", s)

    s = Seed().u8(1).text("")
    s.u8(0)
    name_text(s, "New")
    name_text(s, "Key")
    s.text("  default  ").u8(40)
    name_text(s, "New")
    name_text(s, "Key")
    s.text("Value=with;odd [chars]")
    write("corpus_ini", "missing_file", s)

    s = Seed().u8(1 << 5).text("[S]\nK=\nJ=  \n")
    s.u8(0)
    name_text(s, "S")
    name_text(s, "K")
    s.text("dflt").u8(0)
    s.u8(15)  # null section and key
    name_text(s, "S")
    name_text(s, "J")
    s.text("dflt").u8(1)
    name_text(s, "T")
    name_text(s, "K")
    s.text("v")
    write("corpus_ini", "empty_values_sizes", s)

    # The finding of the INI fuzzer: a last line "[\r" without a line end.
    s = Seed().u8(0).text("\n\n[\r")
    s.u8(0)
    name_text(s, "\r")
    name_text(s, "")
    s.text("").u8(10)
    name_text(s, "")
    name_text(s, "")
    s.text("v")
    write("corpus_ini", "last_line_bare_cr", s)

    # A byte-order mark before the first section, as Notepad saves.
    s = Seed().u8(0).text("\xef\xbb\xbf[Connection]\r\nPort=COM3\r\n")
    s.u8(0)
    name_text(s, "Connection")
    name_text(s, "Port")
    s.text("COM1").u8(58)
    name_text(s, "Connection")
    name_text(s, "Speed")
    s.text("38400")
    write("corpus_ini", "byte_order_mark", s)


# --------------------------------------------------------------- replay ---
# mode: bit 0 = built text (else arbitrary text), bit 1 = through the ring.

LOG = (
    "        0: HX52K64 panel driver: log started\r\n"
    "       20: CreateFile \"\\\\.\\COM1\": error=0\r\n"
    "       21: Reading Debug Comms (size of .XXX file = 900)\r\n"
    "      120: TX[5] = 6A 00 00 00 6A\r\n"
    "      140:   RX Head=0, Tail=0, DataReady=0\r\n"
    "      140: RX[5] = 19 00 64 00 7D\r\n"
    "      160: Read  Packet [19 00 64 00], 025,000,100,000\r\n"
    "      260:   RX Head=5, Tail=5, DataReady=0\r\n"
    "      260: RX[20] = 64 0A 01 00 6F 64 0C 02 00 6A 66 01 80 40 A7 68\r\n"
    "      260:          01 12 34 4F\r\n"
    "      360:   RX Head=25, Tail=25, DataReady=0\r\n"
    "      360: RX[16] = 67 01 02 00 64 68 01 05 00 6C 1A 01 00 00 1B 00\r\n"
    "      460:   RX Head=41, Tail=41, DataReady=0\r\n"
    "      460: RX[3] = 07 08 09\r\n"
    "      900: HX52K64 panel driver: log closed\r\n")

BROKEN = (
    "  1: RX[3] 01 02 03\r\n  2: RX[1] = 44\r\n"
    "  1: RX[4] = 01 02\r\n  2: Write Packet [19 00 00 00]\r\n  3: RX[1] = 55\r\n"
    "  1: RX[3] = 01 G2 03\r\n  2: RX[] = 01\r\n  3: RX[2] = ab cd\r\n"
    "  4: RX[99999999999] = 01\r\n  5: RX[2] =\r\n  6:   02 03\r\n  7: RX[")


def replay_seeds():
    write("corpus_replay", "module_log", Seed().u8(0).u32(0x1234).rest(LOG))
    write("corpus_replay", "broken_text", Seed().u8(0).u32(7).rest(BROKEN))
    # The finding of the replay fuzzer: digits glued into one token.
    write("corpus_replay", "glued_digits",
          Seed().u8(0).u32(1).rest("  1: RX[3] =888888\r\n  2: RX[2] = 0102 03\r\n"))

    def built(mode, style, seed, records, noise):
        s = Seed().u8(mode).u8(style).u32(seed).u32(100)
        for (shape, data) in records:
            s.u8(shape)
            for _ in range(shape % 4):
                kind, x = noise
                s.u8(kind).u8(x)
                if kind % 8 == 1:
                    for i in range(1 + x % 40):
                        s.u8(i * 11)
            s.u8(len(data) - 1)
            for b in data:
                s.u8(b)
        return s

    records = [(0x10, [0x19, 0x00, 0x64, 0x00, 0x7D]),
               (0x21, list(range(0x40, 0x54))),
               (0x42, list(range(0xA0, 0xB0))),
               (0x83, [0x07, 0x08, 0x09])]
    write("corpus_replay", "built_direct", built(1, 0, 99, records, (1, 20)))
    write("corpus_replay", "built_ring_lf", built(3, 1, 5, records, (0, 3)))


def main():
    ini_seeds()
    replay_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
