#!/usr/bin/env python3
"""Checks that norvane.exe can start on Windows 7 SP1: no function in its import tables
(ordinary and delay-load) is one that Windows 7 lacks, no DLL it names is missing there, and
the manifest declares the supported versions.

usage: check_windows7_imports.py NORVANE_EXE

The loader refuses to start a program that imports a missing function, before any of the
program's code runs, so such a function must be looked up at run time instead. The table
below lists, per DLL, functions whose documented minimum client is Windows 8 or later, chosen
from what this program, the C++ runtime, winpthreads and libgcrypt could plausibly bring in.
"""

import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_resources import RT_MANIFEST, PeImage  # noqa: E402

# DLLs that Windows 7 SP1 does not have (the universal C runtime came later as an update;
# shcore.dll with Windows 8.1; the api-ms-win-* contract names vary by release).
MISSING_DLLS = ("shcore.dll", "ucrtbase.dll", "vcruntime140.dll", "msvcp140.dll")
MISSING_DLL_PREFIXES = ("api-ms-win-", "ext-ms-win-")

# Functions newer than Windows 7, by DLL (minimum client in the comment).
NEWER_THAN_WINDOWS_7 = {
    "user32.dll": {
        # DPI (Windows 10 1607, 1703)
        "GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "SystemParametersInfoForDpi",
        "AdjustWindowRectExForDpi", "EnableNonClientDpiScaling", "SetThreadDpiAwarenessContext",
        "GetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext",
        "GetAwarenessFromDpiAwarenessContext", "AreDpiAwarenessContextsEqual",
        "IsValidDpiAwarenessContext", "SetProcessDpiAwarenessContext", "GetDpiFromDpiAwarenessContext",
        "GetSystemDpiForProcess", "GetDpiAwarenessContextForProcess",
        # Windows 8.1
        "LogicalToPhysicalPointForPerMonitorDPI", "PhysicalToLogicalPointForPerMonitorDPI",
        # Windows 8: pointer input, display rotation
        "GetPointerType", "GetPointerInfo", "EnableMouseInPointer", "IsMouseInPointerEnabled",
        "GetDisplayAutoRotationPreferences", "SetDisplayAutoRotationPreferences",
        "GetCurrentInputMessageSource", "IsImmersiveProcess",
    },
    "kernel32.dll": {
        # Windows 8
        "GetSystemTimePreciseAsFileTime", "CreateFile2", "CopyFile2", "GetCurrentThreadStackLimits",
        "WaitOnAddress", "WakeByAddressSingle", "WakeByAddressAll", "InitializeSynchronizationBarrier",
        "EnterSynchronizationBarrier", "DeleteSynchronizationBarrier", "PrefetchVirtualMemory",
        "GetOverlappedResultEx", "GetProcessMitigationPolicy", "SetProcessMitigationPolicy",
        "CreateFileMappingFromApp", "MapViewOfFileFromApp", "GetPackageFamilyName",
        "GetCurrentPackageId", "GetCurrentPackageFullName",
        # Windows 7 only with KB2533623, so not on every Windows 7 SP1
        "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
        # Windows 8.1
        "DiscardVirtualMemory", "OfferVirtualMemory", "ReclaimVirtualMemory",
        # Windows 10
        "SetThreadDescription", "GetThreadDescription", "IsWow64Process2", "VirtualAlloc2",
        "MapViewOfFile3", "QueryUnbiasedInterruptTimePrecise", "QueryInterruptTimePrecise",
        "QueryInterruptTime", "GetSystemCpuSetInformation", "SetThreadSelectedCpuSets",
        "CreatePseudoConsole", "ResizePseudoConsole", "ClosePseudoConsole",
    },
    "advapi32.dll": {
        "EventSetInformation",  # Windows 8
    },
    "bcrypt.dll": {
        "BCryptKeyDerivation",  # Windows 8
        "BCryptHash",  # Windows 10
    },
    "winhttp.dll": {
        # Windows 8
        "WinHttpCreateProxyResolver", "WinHttpGetProxyForUrlEx", "WinHttpGetProxyResult",
        "WinHttpFreeProxyResult", "WinHttpResetAutoProxy", "WinHttpWebSocketCompleteUpgrade",
        "WinHttpWebSocketSend", "WinHttpWebSocketReceive", "WinHttpWebSocketClose",
        "WinHttpWebSocketShutdown", "WinHttpWebSocketQueryCloseStatus",
        # Windows 10
        "WinHttpGetProxyForUrlEx2", "WinHttpQueryConnectionGroup", "WinHttpFreeQueryConnectionGroupResult",
    },
    "ws2_32.dll": {
        # Windows 8
        "GetAddrInfoExCancel", "GetAddrInfoExOverlappedResult",
    },
    "iphlpapi.dll": {
        # Windows 8
        "GetCurrentThreadCompartmentId", "SetCurrentThreadCompartmentId",
        "NotifyNetworkConnectivityHintChange", "GetNetworkConnectivityHint",  # Windows 10 2004
    },
}

WINDOWS_VERSIONS = {  # supportedOS identifiers
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def c_string(image, rva):
    at = image.offset(rva)
    return image.data[at : image.data.index(b"\0", at)].decode("ascii")


def data_directory(image, index):
    pe = struct.unpack_from("<I", image.data, 0x3C)[0]
    optional = pe + 4 + 20
    return struct.unpack_from("<II", image.data, optional + 112 + 8 * index)


def names_from_thunks(image, rva):
    """Function names of an import name table (64-bit entries); ordinals as '#N'."""
    names = []
    at = image.offset(rva)
    while True:
        entry = struct.unpack_from("<Q", image.data, at)[0]
        if entry == 0:
            return names
        if entry & (1 << 63):
            names.append("#%d" % (entry & 0xFFFF))
        else:
            names.append(c_string(image, (entry & 0x7FFFFFFF) + 2))  # past the hint
        at += 8


def import_table(image):
    """{dll name in lower case: [function names]} from the import table the loader resolves at
    start."""
    found = {}
    rva, _ = data_directory(image, 1)
    if rva:
        at = image.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", image.data, at)
            if name == 0:
                break
            found.setdefault(c_string(image, name).lower(), []).extend(names_from_thunks(image, lookup or first))
            at += 20
    return found


def delay_import_table(image):
    """The same from the delay-import table, resolved at each function's first call."""
    found = {}
    rva, _ = data_directory(image, 13)
    if rva:
        at = image.offset(rva)
        while True:
            _, name, _, _, names, _, _, _ = struct.unpack_from("<IIIIIIII", image.data, at)
            if name == 0:
                break
            found.setdefault(c_string(image, name).lower(), []).extend(names_from_thunks(image, names))
            at += 32
    return found


def imports(image):
    """Both tables together."""
    found = import_table(image)
    for dll, names in delay_import_table(image).items():
        found.setdefault(dll, []).extend(names)
    return found


class Windows7Test(unittest.TestCase):
    exe = None

    @classmethod
    def setUpClass(cls):
        with open(cls.exe_path, "rb") as f:
            cls.exe = PeImage(f.read())
        cls.imports = imports(cls.exe)

    def test_reads_the_import_table(self):
        # The reader itself: functions every build imports are seen.
        self.assertIn("CreateProcessW", self.imports.get("kernel32.dll", []))
        self.assertIn("CreateWindowExW", self.imports.get("user32.dll", []))

    def test_no_dll_windows_7_lacks(self):
        missing = [dll for dll in self.imports if dll in MISSING_DLLS or dll.startswith(MISSING_DLL_PREFIXES)]
        self.assertEqual(missing, [], "imported DLLs that Windows 7 SP1 lacks")

    def test_no_function_newer_than_windows_7(self):
        newer = sorted(
            "%s!%s" % (dll, name)
            for dll, names in self.imports.items()
            for name in names
            if name in NEWER_THAN_WINDOWS_7.get(dll, ())
        )
        self.assertEqual(newer, [], "imported functions newer than Windows 7: look them up at run time")

    def test_manifest_lists_the_supported_versions(self):
        text = self.exe.resource(RT_MANIFEST, 1).decode("utf-8")
        for version, guid in WINDOWS_VERSIONS.items():
            self.assertIn('<supportedOS Id="%s"/>' % guid, text, version)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    Windows7Test.exe_path = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
