"""Python binding of the KQ point-of-sale driver library (libKQ).

Every exported function is an attribute of this module, typed from the library's public header
and export list when the module is imported:

    import kq
    kq.KQOpenPort(1, "9600,N,8,1")
    kq.VFDSay(1, 1, 1, "TOTAL 12.50")
    kq.KQClosePort(1)

Arguments: `int` for integers; `str` (encoded with the host code page, see `codepage()`) or
`bytes` for strings and byte buffers (one shorter than the function's `count` is padded with
zeros); a `bytearray` for buffers the library fills (as long as `count`, 16 bytes at least).
Each function is written once at import for its own signature. Functions that return the
address of a library buffer (`P20Sta`, `KQ7Sta`, `WinVersionRem`, `GetMACaddress`) give a `bytes`
copy of it with the address in `.address`. `status()` is the 16-byte status buffer.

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

# A byte buffer the library fills holds at least this many bytes (the status buffer's size), and
# at least the count given with it.
_SMALLEST_BUFFER = 16


def _result_size(fn):
    """How many bytes of a returned buffer to copy: the size its comment names, else 16."""
    m = re.search(r"(\d+)-byte", fn.comment)
    return int(m.group(1)) if m else 16


def _as_c_int(value):
    """The value a C int argument takes from a Python int: its low 32 bits, signed."""
    return ((value + 2**31) % 2**32) - 2**31


def _count_index(fn):
    """The position of the parameter that counts a function's bytes: the int named `count`, or
    None."""
    for i, p in enumerate(fn.params):
        if p.ctype == _api.INT and p.name == "count":
            return i
    return None


def _fixed_size(fn):
    """The size of a byte input a function takes without a count, as its description names it
    ("from 5 pattern bytes"), or 0."""
    m = re.search(r"(\d+) (?:\w+ )?bytes", fn.comment)
    return int(m.group(1)) if m else 0


def _int_check(where):
    def check(value):
        if not isinstance(value, int):
            raise TypeError(f"{where} must be int")
        return value
    return check


def _text_converter(where):
    def convert(value):
        return _encode(value, where)
    return convert


def _bytes_converter(where):
    """Encodes a byte input and pads it with zeros up to `count` (as the C int sees it), so that
    the library never reads past it."""
    def convert(value, count):
        data = _encode(value, where)
        if data is None:
            return None
        return data.ljust(_as_c_int(count), b"\0")
    return convert


def _buffer_converter(fn, p, where):
    """Checks a bytearray the library fills and gives its address; `count` is the count given with
    it (0 without one)."""
    def convert(value, count=0):
        if not isinstance(value, bytearray):
            raise TypeError(f"{where} must be a bytearray")
        if p.kind == _api.RECORD and len(value) < p.size:
            raise ValueError(f"{where} needs at least {p.size} bytes")
        if p.kind == _api.OUT_BYTES:
            need = max(_as_c_int(count), _SMALLEST_BUFFER)
            if len(value) < need:
                raise ValueError(f"{where} needs at least {need} bytes")
        if p.ctype == _api.OUT_TEXT and 0 not in value:
            raise ValueError(f"{where} must hold a zero byte")
        if not value:
            return None
        # The cast keeps the array, and so the bytearray's export, alive through the call.
        return ctypes.cast((ctypes.c_char * len(value)).from_buffer(value), ctypes.c_void_p)
    return convert


def _pointer_result(size):
    def convert(address):
        if not address:
            return None
        out = PointerResult(ctypes.string_at(address, size) if size else ctypes.string_at(address))
        out.address = address
        return out
    return convert


def _wrap(cfunc, fn):
    """The function `fn` as Python calls it, written once here for its own signature: it checks
    the argument count, then does for each argument only what its parameter's type needs (an int
    passes as it is, ctypes keeps its low 32 bits), and calls the library."""
    n = len(fn.params)
    args = [f"a{i}" for i in range(n)]  # the header's parameter names may be Python's keywords
    scope = {"__name__": __name__, "_c": cfunc, "int": int, "bytes": bytes, "len": len}
    count = _count_index(fn)
    lines = [f"def {fn.name}(*args):"]
    if n:
        lines += ["    try:", f"        {', '.join(args)}, = args", "    except ValueError:",
                  "        raise _arity(len(args)) from None"]
    else:
        lines += ["    if args:", "        raise _arity(len(args))"]
    # The ints first: a count must be an int before it sizes a buffer.
    for i, p in enumerate(fn.params):
        if p.kind == _api.INT:
            scope[f"_k{i}"] = _int_check(f"{fn.name}: {p.name}")
            lines.append(f"    if a{i}.__class__ is not int: a{i} = _k{i}(a{i})")
    for i, p in enumerate(fn.params):
        where = f"{fn.name}: {p.name}"
        if p.kind == _api.TEXT:
            scope[f"_k{i}"] = _text_converter(where)
            lines.append(f"    if a{i}.__class__ is not bytes: a{i} = _k{i}(a{i})")
        elif p.kind == _api.BYTES:
            scope[f"_k{i}"] = _bytes_converter(where)
            size = f"a{count}" if count is not None else str(_fixed_size(fn))
            lines.append(f"    if a{i}.__class__ is not bytes or len(a{i}) < {size}: "
                         f"a{i} = _k{i}(a{i}, {size})")
        elif p.kind != _api.INT:  # a buffer or record the library fills
            scope[f"_k{i}"] = _buffer_converter(fn, p, where)
            sized = count is not None and p.kind == _api.OUT_BYTES
            lines.append(f"    a{i} = _k{i}(a{i}{f', a{count}' if sized else ''})")
    call = f"_c({', '.join(args)})"
    if fn.result in (_api.INT, _api.VOID):  # ctypes gives the int, or None for void
        lines.append(f"    return {call}")
    else:
        scope["_r"] = _pointer_result(_result_size(fn) if fn.result == _api.OUT_BYTES else 0)
        lines.append(f"    return _r({call})")

    def arity(given):
        return TypeError(f"{fn.name} takes {n} arguments ({fn.signature()}), {given} given")

    scope["_arity"] = arity
    exec(compile("\n".join(lines) + "\n", f"<kq.{fn.name}>", "exec"), scope)
    call = scope[fn.name]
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
