#!/usr/bin/env python3
"""Checks that Windows will call the driver's exception handler around the
host's callback (kv_host_frame_handler) in a built KestrovanARMEthernet.dll:
the DLL does not say it has no structured exception handlers (NO_SEH), and a
safe exception handler table in its load configuration, if it has one, lists
the handler.

    check_seh.py DLL [NM]
"""
import struct
import subprocess
import sys

NO_SEH = 0x0400
HANDLER = "kv_host_frame_handler"


def main():
    dll = sys.argv[1]
    nm = sys.argv[2] if len(sys.argv) > 2 else "i686-w64-mingw32-nm"
    data = open(dll, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit("%s: not a PE image" % dll)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x10B:
        sys.exit("%s: not a 32-bit image" % dll)
    image_base = struct.unpack_from("<I", data, optional + 28)[0]
    characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    directories = optional + 96
    load_config_rva, load_config_size = struct.unpack_from("<II", data, directories + 10 * 8)
    sections = optional + struct.unpack_from("<H", data, pe + 20)[0]
    section_count = struct.unpack_from("<H", data, pe + 6)[0]

    def offset_of(rva):
        for i in range(section_count):
            s = sections + 40 * i
            size, address, _, raw = struct.unpack_from("<IIII", data, s + 8)
            if address <= rva < address + max(size, 1):
                return raw + rva - address
        sys.exit("%s: RVA 0x%x lies in no section" % (dll, rva))

    problems = []
    if characteristics & NO_SEH:
        problems.append("DllCharacteristics 0x%04x has NO_SEH: Windows calls no handler of the DLL" % characteristics)

    symbols = subprocess.run([nm, dll], capture_output=True, text=True).stdout.split("\n")
    handler = None
    for line in symbols:
        parts = line.split()
        if len(parts) == 3 and parts[2].lstrip("_") == HANDLER:
            handler = int(parts[0], 16) - image_base
    if handler is None:
        problems.append("no symbol %s in the DLL (stripped?)" % HANDLER)

    table_note = "no load configuration"
    if load_config_size:
        config = offset_of(load_config_rva)
        size = struct.unpack_from("<I", data, config)[0]
        table_va, count = struct.unpack_from("<II", data, config + 64) if size >= 72 else (0, 0)
        if table_va:
            table = offset_of(table_va - image_base)
            listed = set(struct.unpack_from("<%dI" % count, data, table))
            table_note = "a safe handler table of %d" % count
            if handler is not None and handler not in listed:
                problems.append("the safe handler table (%d entries) does not list %s (RVA 0x%x)"
                                % (count, HANDLER, handler))
        else:
            table_note = "a load configuration without a safe handler table"

    if problems:
        for p in problems:
            print("%s: %s" % (dll, p))
        sys.exit(1)
    print("exception handler: %s at RVA 0x%x, flags 0x%04x without NO_SEH, %s"
          % (HANDLER, handler, characteristics, table_note))


if __name__ == "__main__":
    main()
