#!/usr/bin/env python3
"""Checks that norvane.exe loads no library a file beside it could replace.

usage: check_known_dll_imports.py NORVANE_EXE SYSTEM_LIBRARIES_CPP

The loader resolves the import table before any of the program's code runs, and looks for a
DLL that is not a Known DLL in the executable's own folder first: run from a download folder, a
planted winhttp.dll would run in the elevated copy. So the import table may name Known DLLs
only. Every other system library is delay-imported, and the program loads each from System32 by
full path at its start (platform/system_libraries.cpp lists them). MinGW's delay-import tables
have no data-directory entry, so what is delay-imported is told by the names the image holds:
each listed library must be among them, or the list and the build have drifted apart.
"""

import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_resources import PeImage  # noqa: E402
from check_windows7_imports import import_table  # noqa: E402

# The Known DLLs of Windows 7 SP1 that later releases keep (HKLM\SYSTEM\CurrentControlSet\Control\
# Session Manager\KnownDLLs), in lower case; ntdll and kernelbase are always the system's.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll", "imagehlp.dll",
    "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll", "kernelbase.dll",
}


class KnownDllTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(cls.exe_path, "rb") as f:
            exe = PeImage(f.read())
        cls.static = import_table(exe)
        cls.names = {m.decode("ascii").lower() for m in re.findall(rb"([A-Za-z0-9_]+\.dll)\0", exe.data)}
        cls.preloaded = set(re.findall(r'"([a-z0-9_]+\.dll)"', Path(cls.list_path).read_text()))

    def test_reads_the_import_table(self):
        self.assertIn("CreateProcessW", self.static.get("kernel32.dll", []))

    def test_the_import_table_names_known_dlls_only(self):
        self.assertEqual(sorted(set(self.static) - KNOWN_DLLS), [],
                         "statically imported DLLs that are no Known DLLs: delay-import them")

    def test_the_preloaded_libraries_are_the_delay_imported_ones(self):
        self.assertTrue(self.preloaded, "no list read")
        self.assertEqual(sorted(self.preloaded - self.names), [],
                         "preloaded libraries the executable does not name")
        self.assertEqual(sorted(self.preloaded & set(self.static)), [],
                         "preloaded libraries that are still static imports")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    KnownDllTest.exe_path, KnownDllTest.list_path = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
