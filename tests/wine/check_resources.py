#!/usr/bin/env python3
"""Checks the built norvane.exe: a 64-bit GUI executable carrying its icon group, manifest,
logo and the Wintun library image as resources.

usage: check_resources.py NORVANE_EXE LOGO_PNG WINTUN_DLL
"""

import re
import struct
import sys
import unittest

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 10, 14, 24
IDI_NORVANE, IDR_LOGO, IDR_WINTUN = 1, 101, 102
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


class PeImage:
    """The headers and the resource tree of a PE file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        # PE32+ keeps its data directories at offset 112; the resource table is entry 2.
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))
        self.resources = self._read_resources() if self.resource_rva else {}

    def offset(self, rva):
        for vaddr, size, raw_ptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw_ptr + rva - vaddr
        raise ValueError("RVA %#x is in no section" % rva)

    def _read_resources(self):
        """{type: {name or id: {language: bytes}}}; names as str, ids as int."""
        base = self.offset(self.resource_rva)

        def name_of(field):
            if field & 0x80000000:
                at = base + (field & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                return self.data[at + 2 : at + 2 + 2 * length].decode("utf-16-le")
            return field

        def directory(at, depth):
            named, ids = struct.unpack_from("<HH", self.data, base + at + 12)
            result = {}
            for i in range(named + ids):
                field, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                if target & 0x80000000:
                    result[name_of(field)] = directory(target & 0x7FFFFFFF, depth + 1)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    result[name_of(field)] = self.data[start : start + size]
            return result

        return directory(0, 0)

    def resource(self, kind, name):
        """The bytes of one resource; the only language it has."""
        languages = self.resources.get(kind, {}).get(name)
        if not languages:
            raise KeyError("no resource %r of type %d" % (name, kind))
        if len(languages) != 1:
            raise KeyError("resource %r of type %d has %d languages" % (name, kind, len(languages)))
        return next(iter(languages.values()))


class ExecutableTest(unittest.TestCase):
    exe = logo = wintun = None

    @classmethod
    def setUpClass(cls):
        with open(cls.exe_path, "rb") as f:
            cls.exe = PeImage(f.read())
        with open(cls.logo_path, "rb") as f:
            cls.logo = f.read()
        with open(cls.wintun_path, "rb") as f:
            cls.wintun = f.read()

    def test_headers(self):
        self.assertEqual(self.exe.magic, 0x20B, "optional header is not PE32+")
        self.assertEqual(self.exe.machine, 0x8664, "machine is not x86-64")
        self.assertEqual(self.exe.subsystem, 2, "subsystem is not Windows GUI")

    def test_icon_group(self):
        groups = self.exe.resources.get(RT_GROUP_ICON, {})
        self.assertTrue(groups, "no icon group")
        self.assertEqual(min(groups), IDI_NORVANE, "Explorer shows the lowest icon group id")
        group = self.exe.resource(RT_GROUP_ICON, IDI_NORVANE)
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind), (0, 1))
        self.assertEqual(count, len(ICON_SIZES))
        sizes = []
        for i in range(count):
            width, height, _, _, _, _, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            width, height = width or 256, height or 256
            self.assertEqual(width, height)
            sizes.append(width)
            image = self.exe.resource(RT_ICON, icon_id)
            self.assertEqual(len(image), size, "icon %d: size in the group differs" % icon_id)
            self.assertTrue(image.startswith(PNG_SIGNATURE), "icon %d is not a PNG" % icon_id)
            png_width, png_height = struct.unpack_from(">II", image, 16)
            self.assertEqual((png_width, png_height), (width, height))
        self.assertEqual(sorted(sizes), ICON_SIZES)

    def test_manifest(self):
        manifests = self.exe.resources.get(RT_MANIFEST, {})
        self.assertEqual(list(manifests), [1], "exactly one manifest, id 1")
        text = self.exe.resource(RT_MANIFEST, 1).decode("utf-8")
        for needle in (
            'level="asInvoker"',
            'uiAccess="false"',
            ">true/pm<",
            ">PerMonitorV2, PerMonitor<",
            'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
            'publicKeyToken="6595b64144ccf1df"',
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        ):
            self.assertIn(needle, text)

    def test_embedded_files(self):
        self.assertEqual(self.exe.resource(RT_RCDATA, IDR_LOGO), self.logo)
        self.assertEqual(self.exe.resource(RT_RCDATA, IDR_WINTUN), self.wintun)

    def test_version_names_product(self):
        info = self.exe.resource(16, 1).decode("utf-16-le", "replace")  # RT_VERSION
        self.assertRegex(info, "ProductName\0+Norvane\0")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ExecutableTest.exe_path, ExecutableTest.logo_path, ExecutableTest.wintun_path = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
