#!/usr/bin/env python3
"""Checks the version resource of Windows files: each must carry a
VS_VERSION_INFO whose fixed file and product versions and whose FileVersion
and ProductVersion strings are the project's version, and no link time
stamp (so that one commit builds the same bytes).

    scripts/check-version.py VERSION FILE...
"""
import struct
import sys


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    count = struct.unpack_from("<H", data, pe + 6)[0]
    stamp = struct.unpack_from("<I", data, pe + 8)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    found = {}
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode()
        size, _, raw_size, raw = struct.unpack_from("<IIII", data, entry + 8)
        found[name] = data[raw:raw + raw_size]
    return stamp, found


def string_value(rsrc, key):
    needle = (key + "\0").encode("utf-16-le")
    at = rsrc.find(needle)
    if at < 0:
        return None
    at += len(needle)
    at += (-at) % 4  # the value starts on a 32-bit boundary
    end = at
    while rsrc[end:end + 2] != b"\0\0":
        end += 2
    return rsrc[at:end].decode("utf-16-le")


def check(path, version):
    data = open(path, "rb").read()
    stamp, found = sections(data)
    rsrc = found.get(".rsrc")
    problems = []
    if stamp != 0:
        problems.append(f"link time stamp {stamp:#x} (expected none)")
    if rsrc is None:
        return problems + ["no resource section"]
    at = rsrc.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return problems + ["no VS_VERSION_INFO"]
    file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<IIII", rsrc, at + 8)
    parts = [int(p) for p in version.split(".")] + [0]
    want_ms = parts[0] << 16 | parts[1]
    want_ls = parts[2] << 16 | parts[3]
    if (file_ms, file_ls) != (want_ms, want_ls):
        problems.append(f"file version {file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}")
    if (prod_ms, prod_ls) != (want_ms, want_ls):
        problems.append(f"product version {prod_ms >> 16}.{prod_ms & 0xFFFF}.{prod_ls >> 16}")
    for key in ("FileVersion", "ProductVersion"):
        value = string_value(rsrc, key)
        if value != version:
            problems.append(f"{key} '{value}'")
    description = string_value(rsrc, "FileDescription")
    if not description:
        problems.append("no FileDescription")
    return problems


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    version = sys.argv[1]
    failed = False
    for path in sys.argv[2:]:
        problems = check(path, version)
        if problems:
            failed = True
            print(f"{path}: " + "; ".join(problems))
        else:
            print(f"{path}: version {version}, no time stamp")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
