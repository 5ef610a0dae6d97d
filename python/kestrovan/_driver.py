"""The driver library, loaded while a board is connected, and its exports as
ctypes functions.

The driver reads its settings (KV_LINK_RETRIES, KV_SEND_DELAY, KV_ERASE_RUNS)
from the environment once, when it is loaded; the package sets them before
that with the defaults kvflash uses, except for those the caller set.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from typing import Any, Dict, Optional

from .errors import KestrovanError

if sys.platform == "win32":
    DEFAULT_LIBRARY = "KestrovanARMEthernet.dll"
else:
    # The SONAME: what the installed package provides, whatever minor
    # version it is.
    DEFAULT_LIBRARY = "libKestrovanARMEthernet.so.2"

# kvflash's defaults: link recovery with ten retries, the driver's own pace,
# and one erase command for each run of neighbouring sectors.
DEFAULT_SETTINGS = {"KV_LINK_RETRIES": "10", "KV_SEND_DELAY": "auto", "KV_ERASE_RUNS": "1"}

# The driver keeps a log path of at most 259 characters.
LOG_PATH_MAX = 259
TEXT_BYTES = 412
SECTOR_LIST_ENTRIES = 512
TASK_NAME_BYTES = 1024


if sys.platform == "win32" and struct.calcsize("P") != 4:
    raise ImportError(
        "kestrovan: the driver is a 32-bit DLL, which a 64-bit Python cannot load: run the station with a 32-bit Python"
    )


class Result(ctypes.Structure):
    """The driver's result record (544 bytes)."""

    _fields_ = [
        ("status", ctypes.c_int32),
        ("values", ctypes.c_uint8 * 128),
        ("text", ctypes.c_char * TEXT_BYTES),
    ]


class TaskRecord(ctypes.Structure):
    """A production task record; natural alignment gives the 1040 bytes of the
    32-bit build and the C layout of a 64-bit one."""

    _fields_ = [
        ("address", ctypes.c_uint32),
        ("kind", ctypes.c_uint32),
        ("length", ctypes.c_int32),
        ("data", ctypes.c_void_p),
        ("name", ctypes.c_char * TASK_NAME_BYTES),
    ]


if struct.calcsize("P") == 4:
    assert ctypes.sizeof(TaskRecord) == 1040
assert ctypes.sizeof(Result) == 544

# int32_t progress(int32_t reason, intptr_t value, int32_t count, intptr_t user_data)
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_ssize_t, ctypes.c_int32, ctypes.c_ssize_t)

_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_str = ctypes.c_char_p
_ptr = ctypes.c_ssize_t
_PROTOTYPES: Dict[str, Any] = {
    "_kv_version": [],
    "_kv_select_device": [_u32, _u32],
    "_kv_select_debug_mode": [_i32, _str],
    "_kv_connect": [ctypes.c_void_p, _i32],
    "_kv_disconnect": [],
    "_kv_set_timeouts": [_u32, _u32],
    "_kv_read_signature": [],
    "_kv_bootloader_version": [],
    "_kv_read_security_bits": [],
    "_kv_reset2": [_u32, _u32, _u32, _u32],
    "_kv_program": [_str, _u32, _u32, _u32, _u32, _str, _str, _u32, _u32, _u32, PROGRESS, _ptr],
    "_kv_program2": [_str, _u32, _u32, _u32, _u32, _i32, ctypes.POINTER(TaskRecord), _u32, _u32, PROGRESS, _ptr],
    "_kv_erase": [_i32, ctypes.POINTER(ctypes.c_int32), _u32, PROGRESS, _ptr, _str],
    "_kv_verify": [_str, _u32, PROGRESS, _ptr],
    "_kv_blank_check": [_u32, _u32],
    "_kv_read_data": [_u32, _u32, _str, PROGRESS, _ptr],
    "_kv_read_data_to_buffer": [_u32, _u32, ctypes.c_void_p, PROGRESS, _ptr],
}
_NO_RESULT = {"_kv_set_timeouts"}


def encode(text: "os.PathLike[str] | os.PathLike[bytes] | str | bytes", what: str) -> bytes:
    """A path or text as the driver takes it: the bytes the file system
    uses on Linux, the ANSI code page on Windows (the driver opens files with
    the narrow-character functions)."""
    if isinstance(text, bytes):
        return text
    text = os.fspath(text)
    if isinstance(text, bytes):
        return text
    try:
        if sys.platform == "win32":
            return text.encode("mbcs", "strict")
        return os.fsencode(text)
    except UnicodeError:
        from .errors import BadInput

        raise BadInput("", None, f"{what} {text!r} cannot be written in the code page the driver uses") from None


def decode(raw: bytes) -> str:
    """The result record's text (ASCII messages, and the bytes of a path the
    caller gave, which the driver may cut at 411 bytes)."""
    if sys.platform == "win32":
        return raw.decode("mbcs", "replace")
    return raw.decode("utf-8", "replace")


class Driver:
    """The loaded library: one at a time, as the driver keeps one target."""

    lib: Any

    def __init__(self, path: Optional[str], settings: Dict[str, Optional[str]]) -> None:
        self.settings = settings
        if path is None:
            self.path, self.lib = _load_default()
        else:
            self.path = path
            try:
                self.lib = ctypes.CDLL(path)
            except OSError as e:
                raise KestrovanError(
                    "load", None, f"cannot load the driver library {path} ({e}); KESTROVAN_LIBRARY names it"
                ) from None
        for name, argtypes in _PROTOTYPES.items():
            fn = getattr(self.lib, name)
            fn.argtypes = argtypes
            fn.restype = None if name in _NO_RESULT else ctypes.POINTER(Result)

    def call(self, name: str, *args: Any) -> "Outcome":
        """Calls an export and copies its result record before anything else
        can overwrite it."""
        record = getattr(self.lib, name)(*args)
        r = record.contents
        # A c_char array reads up to its first NUL.
        return Outcome(r.status, bytes(r.values), decode(r.text))

    @property
    def auto_pace(self) -> bool:
        return self.settings.get("KV_SEND_DELAY") == "auto"

    def unload(self) -> None:
        """Unloads the library: the driver closes its socket, gives up its
        claim on the target and deletes the neighbour entry, as at the end of
        the process."""
        import _ctypes

        handle = self.lib._handle
        self.lib = None
        # FreeLibrary on Windows, dlclose elsewhere.
        release = getattr(_ctypes, "FreeLibrary" if sys.platform == "win32" else "dlclose")
        release(handle)


def _load_default() -> "tuple[str, Any]":
    """The installed library (by its SONAME, or the DLL on PATH), else the
    one that came with the package's wheel, beside the package."""
    tried = []
    name = DEFAULT_LIBRARY
    if sys.platform == "win32":
        # Python loads a DLL named without a folder only from its own
        # folders and the system's; an installed driver is on PATH.
        name = ctypes.util.find_library(DEFAULT_LIBRARY) or DEFAULT_LIBRARY
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), DEFAULT_LIBRARY)
    for path in (name, bundled):
        try:
            return path, ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path}: {e}")
    raise KestrovanError(
        "load",
        None,
        "cannot load the driver library (" + "; ".join(tried) + "); install it, or name it with KESTROVAN_LIBRARY",
    )


class Outcome:
    """A copy of the result record."""

    __slots__ = ("status", "values", "text")

    def __init__(self, status: int, values: bytes, text: str) -> None:
        self.status = status
        self.values = values
        self.text = text

    @property
    def ok(self) -> bool:
        return self.status >= 1


# Held by whatever touches the library: loading it, every export, unloading
# it. The driver keeps one target and one result record for the process, and
# a library unloaded under a call in another thread takes the process down.
LOCK = threading.RLock()

_driver: Optional[Driver] = None
# The settings this package put into the environment, which it may change
# at the next load; the caller's own it leaves as they are, except where a
# board's argument overrides one (kept here to be put back).
_ours: Dict[str, str] = {}
_callers: Dict[str, str] = {}


def driver(send_delay_auto: bool = True, retries: Optional[int] = None) -> Driver:
    """The process's driver, loaded if it is not (hold LOCK). Before
    loading, each setting that the caller has not set in the environment
    gets kvflash's default; the pace is the driver's own (KV_SEND_DELAY=auto)
    unless the board asks for a fixed delay; retries, when given, is
    KV_LINK_RETRIES whatever the environment says."""
    global _driver
    if _driver is None:
        defaults = dict(DEFAULT_SETTINGS)
        if not send_delay_auto:
            defaults["KV_SEND_DELAY"] = ""
        for name, value in defaults.items():
            if name in os.environ and _ours.get(name) != os.environ[name]:
                _ours.pop(name, None)
                _callers.pop(name, None)
                continue
            if name in _callers:
                os.environ[name] = _callers.pop(name)
                _ours.pop(name, None)
                continue
            if value:
                os.environ[name] = _ours[name] = value
            elif name in _ours:
                del os.environ[name]
                del _ours[name]
        if retries is not None:
            name = "KV_LINK_RETRIES"
            if name in os.environ and _ours.get(name) != os.environ[name]:
                _callers[name] = os.environ[name]
            os.environ[name] = _ours[name] = str(retries)
        settings = {name: os.environ.get(name) for name in DEFAULT_SETTINGS}
        _driver = Driver(os.environ.get("KESTROVAN_LIBRARY") or None, settings)
    return _driver


def unload() -> None:
    """Unloads the driver if it is loaded (hold LOCK)."""
    global _driver
    if _driver is not None:
        d, _driver = _driver, None
        d.unload()
