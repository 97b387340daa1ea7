"""Python binding of the KQ point-of-sale driver library (libKQ).

Every exported function is an attribute of this module, typed from the library's public header
and export list when the module is imported:

    import kq
    kq.KQOpenPort(1, "9600,N,8,1")
    kq.VFDSay(1, 1, 1, "TOTAL 12.50")
    kq.KQClosePort(1)

Arguments: `int` for integers; `str` (encoded with the host code page, see `codepage()`) or
`bytes` for strings and byte buffers; a `bytearray` for buffers the library fills. Functions that
return the address of a library buffer (`P20Sta`, `KQ7Sta`, `WinVersionRem`, `GetMACaddress`)
give a `bytes` copy of it with the address in `.address`. `status()` is the 16-byte status buffer.

Each function's `__doc__` is its signature, its description from the header and which results
mean success. They come from a table generated from the header, the export list and the table of
results when the package is built (kq/_table.py), so the installed binding needs no header; in a
source tree they are read from those files themselves.

The library is found through `KQ_LIBRARY`, then the build tree this package sits in, then an
installed `libKQ.so.1`: the prefix that pkg-config knows for `kq` (a `cmake --install`, or the
libkq-dev package), the libkq1 package's folder (/usr/lib/<triplet>), /usr/local and the dynamic
linker's own search.
"""

import codecs
import ctypes
import ctypes.util
import os
import re
import subprocess
import sysconfig

from . import _api

__all__ = ["codepage", "status", "library_path", "functions"]

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE_TREE = os.path.normpath(os.path.join(_HERE, "..", "..", ".."))


_LIBRARY = "libKQ.so.1"


def _pkg_config(variable):
    """A variable of pkg-config's `kq` (where `cmake --install` put the library), or None."""
    try:
        out = subprocess.run(["pkg-config", f"--variable={variable}", "kq"], capture_output=True,
                             text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    value = out.stdout.strip()
    return os.path.normpath(value) if out.returncode == 0 and value else None


def _library_folders():
    """The folders an installed libKQ.so.1 is looked for in, in order (pkg-config is asked only
    when the folders before it do not have the library)."""
    triplet = sysconfig.get_config_var("MULTIARCH") or ""
    yield os.path.join(_SOURCE_TREE, "build")
    libdir = _pkg_config("libdir")  # a prefix of the user's own comes before the system's
    if libdir:
        yield libdir
    if triplet:
        yield from (f"/usr/lib/{triplet}", f"/usr/local/lib/{triplet}")
    yield from ("/usr/local/lib", "/usr/lib", "/usr/lib64")


def _find_library():
    """The library's path, and the places looked at when it was not found."""
    explicit = os.environ.get("KQ_LIBRARY")
    if explicit:
        return explicit, [f"KQ_LIBRARY={explicit}"]
    looked = []
    for folder in _library_folders():
        looked.append(folder)
        if os.path.isfile(os.path.join(folder, _LIBRARY)):
            return os.path.join(folder, _LIBRARY), looked
    # The dynamic linker's own search (its cache, LD_LIBRARY_PATH).
    return ctypes.util.find_library("KQ"), looked + ["the dynamic linker's search"]


def _source_api():
    """The API read from the source tree this package sits in (header, export list and table of
    results), or None when it is not in one."""
    texts = []
    for path in (("include", "kq.h"), ("exports", "exports.txt"), ("exports", "results.txt")):
        full = os.path.join(_SOURCE_TREE, *path)
        if not os.path.isfile(full):
            return None
        with open(full, encoding="utf-8") as f:
            texts.append(f.read())
    return _api.load(*texts)


def _installed_api():
    """The API from the table generated when the package was built, or None without one."""
    try:
        from . import _table
    except ImportError:
        return None
    return _api.from_table(_table.FUNCTIONS)


def _charset_of_locale():
    for variable in ("LC_ALL", "LC_CTYPE", "LANG"):
        value = os.environ.get(variable)
        if value:
            break
    else:
        return "UTF-8"
    if value in ("C", "POSIX") or "." not in value:
        return "UTF-8"
    return value.split(".", 1)[1].split("@", 1)[0]


def codepage():
    """The host code page strings are encoded with: KQ_CODEPAGE, else the locale's charset."""
    name = os.environ.get("KQ_CODEPAGE") or _charset_of_locale()
    try:
        return codecs.lookup(name).name
    except LookupError:
        return "utf-8"


def _encode(value, what):
    if value is None:
        return None
    if isinstance(value, str):
        return value.encode(codepage(), errors="replace")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what}: expected str or bytes, got {type(value).__name__}")


class PointerResult(bytes):
    """A copy of a library buffer whose address a function returned; `.address` is that address."""

    address = 0


_C_TYPES = {
    _api.INT: ctypes.c_int,
    _api.TEXT: ctypes.c_char_p,
    _api.BYTES: ctypes.c_char_p,
    _api.OUT_BYTES: ctypes.c_void_p,
    _api.OUT_TEXT: ctypes.c_void_p,
}


def _result_size(fn):
    """How many bytes of a returned buffer to copy: the size its comment names, else 16."""
    m = re.search(r"(\d+)-byte", fn.comment)
    return int(m.group(1)) if m else 16


def _wrap(cfunc, fn):
    def call(*args):
        if len(args) != len(fn.params):
            raise TypeError(f"{fn.name} takes {len(fn.params)} arguments "
                            f"({fn.signature()}), {len(args)} given")
        converted = []
        keep = []
        # No buffer may be shorter than a count given with it: byte inputs are padded with
        # zeros up to the largest integer argument, and buffers to fill are checked against it.
        largest = max([v for v, p in zip(args, fn.params)
                       if p.ctype == _api.INT and isinstance(v, int)] + [0])
        for value, p in zip(args, fn.params):
            if p.ctype == _api.INT:
                if not isinstance(value, int):
                    raise TypeError(f"{fn.name}: {p.name} must be int")
                converted.append(ctypes.c_int(((value + 2**31) % 2**32) - 2**31))
            elif p.ctype == _api.TEXT:
                converted.append(_encode(value, f"{fn.name}: {p.name}"))
            elif p.ctype == _api.BYTES:
                data = _encode(value, f"{fn.name}: {p.name}")
                converted.append(None if data is None else data.ljust(largest, b"\0"))
            else:  # a buffer or record the library fills
                if not isinstance(value, bytearray):
                    raise TypeError(f"{fn.name}: {p.name} must be a bytearray")
                if p.kind == _api.RECORD and len(value) < p.size:
                    raise ValueError(f"{fn.name}: {p.name} needs at least {p.size} bytes")
                if p.kind == _api.OUT_BYTES and len(value) < max(largest, 16):
                    raise ValueError(f"{fn.name}: {p.name} needs at least "
                                     f"{max(largest, 16)} bytes")
                if p.ctype == _api.OUT_TEXT and 0 not in value:
                    raise ValueError(f"{fn.name}: {p.name} must hold a zero byte")
                buffer = (ctypes.c_char * max(len(value), 1)).from_buffer(value) if value else None
                keep.append(buffer)
                converted.append(ctypes.cast(buffer, ctypes.c_void_p) if buffer else None)
        result = cfunc(*converted)
        if fn.result == _api.VOID:
            return None
        if fn.result == _api.INT:
            return result
        if not result:
            return None
        if fn.result == _api.OUT_BYTES:
            out = PointerResult(ctypes.string_at(result, _result_size(fn)))
        else:
            out = PointerResult(ctypes.string_at(result))
        out.address = result
        return out

    call.__name__ = fn.name
    call.__doc__ = f"{fn.signature()}\n\n{fn.comment}"
    if fn.note:
        call.__doc__ += f"\n\nIn this family: {fn.note}"
    if fn.rule:
        call.__doc__ += f"\n\n{fn.rule.sentence()}"
    return call


def _load():
    path, looked = _find_library()
    if not path:
        raise ImportError(f"kq: cannot find {_LIBRARY} (looked in {', '.join(looked)}); install "
                          "libkq1, or set KQ_LIBRARY to the path of libKQ.so.1")
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"kq: cannot load {path}: {e}; set KQ_LIBRARY to the path of "
                          f"{_LIBRARY}") from None
    # In a source tree the sources themselves, so that an edited header shows at once; installed,
    # the table built with the package.
    api = _source_api() or _installed_api()
    if api is None:
        raise ImportError("kq: the table of functions (kq/_table.py) is missing: this copy of the "
                          "package was not built; install python3-kq, or pip install "
                          "bindings/python from a source tree")
    table = {}
    for fn in api:
        cfunc = getattr(lib, fn.name)
        cfunc.argtypes = [ctypes.c_void_p if p.kind == _api.RECORD else _C_TYPES[p.ctype]
                          for p in fn.params]
        cfunc.restype = ctypes.c_int if fn.result == _api.INT else (
            None if fn.result == _api.VOID else ctypes.c_void_p)
        table[fn.name] = _wrap(cfunc, fn)
    return path, table


library_path, _functions = _load()
globals().update(_functions)
__all__ += sorted(_functions)


def functions():
    """The exported functions by name."""
    return dict(_functions)


def status():
    """The 16-byte status buffer, where the status queries leave the device's reply."""
    buffer = bytearray(16)
    _functions["GetKqSta"](buffer)
    return bytes(buffer)
