"""Reads the library's API from its two sources: the export list and the public header.

The export list (exports/exports.txt) names every exported function, one a line, "Name" or
"Name = Body" for a name that is the very same function as Body. The header (include/kq.h)
declares each of them on one line, `KQ_API <result> <Name>(<parameters>); /* comment */`. The
Python binding types its functions from these, and the `kq` command's table is generated from
them at build time, so nothing about the API is written twice.

Run as a program it writes the C++ table of the `kq` command:
    python3 _api.py HEADER EXPORTS OUTPUT.inc
"""

import re
import sys
from dataclasses import dataclass, field

# The C types the header uses, by what a caller passes for them.
INT = "int"
TEXT = "const char*"          # a zero-terminated string, read by the library
BYTES = "const unsigned char*"  # a byte buffer, read by the library
OUT_BYTES = "unsigned char*"  # a byte buffer the library fills
OUT_TEXT = "char*"            # a string buffer the library reads from and fills
VOID = "void"
RECORD = "record"             # a pointer to a record the header declares, which the library fills
KNOWN_TYPES = (INT, TEXT, BYTES, OUT_BYTES, OUT_TEXT)
KNOWN_RESULTS = (INT, VOID, OUT_BYTES, TEXT, OUT_TEXT)

_DECL = re.compile(
    r"^\s*KQ_API\s+(?P<result>[A-Za-z_][A-Za-z0-9_ ]*?\s*\**)\s*"
    r"(?P<name>[A-Za-z_][A-Za-z0-9_]*)\s*\((?P<params>[^)]*)\)\s*;"
    r"\s*(?:/\*(?P<comment>.*?)\*/)?")
_PARAM = re.compile(r"^(?P<type>.*?[\s*])(?P<name>[A-Za-z_][A-Za-z0-9_]*)$")


@dataclass
class Param:
    ctype: str
    name: str
    size: int = 0  # the record's size in bytes, for a RECORD

    @property
    def kind(self):
        return RECORD if self.size else self.ctype


@dataclass
class Function:
    name: str
    result: str
    params: list = field(default_factory=list)
    comment: str = ""
    body: str = ""  # the body it shares, for an alias; its own name otherwise

    def signature(self):
        params = ", ".join(f"{p.ctype} {p.name}" for p in self.params) or "void"
        return f"{self.result} {self.name}({params})"


def _normalise(ctype):
    ctype = re.sub(r"\s+", " ", ctype.strip())
    return re.sub(r"\s*\*", "*", ctype)


# A declaration too long for one line goes on on indented lines until its ");".
_WRAPPED = re.compile(r"^(KQ_API [^;\n]*?,)[ \t]*\n[ \t]+", re.M)


def _join_wrapped(text):
    while True:
        joined = _WRAPPED.sub(r"\1 ", text)
        if joined == text:
            return text
        text = joined


# A record type: "/* ... N bytes ... */" right above "typedef struct Name {".
_RECORD = re.compile(r"/\*[^*]*?(\d+) bytes[^*]*\*/\s*typedef\s+struct\s+(\w+)")


def parse_records(text):
    """The records the header declares, by name, with their sizes."""
    return {m.group(2): int(m.group(1)) for m in _RECORD.finditer(text)}


def parse_header(text):
    """Every declaration of the header, by name."""
    text = _join_wrapped(text)
    records = parse_records(text)
    functions = {}
    for line in text.splitlines():
        m = _DECL.match(line)
        if not m:
            continue
        params = []
        raw = m.group("params").strip()
        if raw and raw != "void":
            for part in raw.split(","):
                pm = _PARAM.match(part.strip())
                if not pm:
                    raise ValueError(f"kq.h: cannot read parameter '{part}' of {m.group('name')}")
                ctype = _normalise(pm.group("type"))
                size = records.get(ctype[:-1], 0) if ctype.endswith("*") else 0
                if ctype not in KNOWN_TYPES and not size:
                    raise ValueError(f"kq.h: {m.group('name')} takes an unknown type '{ctype}'")
                params.append(Param(ctype, pm.group("name"), size))
        result = _normalise(m.group("result"))
        if result not in KNOWN_RESULTS:
            raise ValueError(f"kq.h: {m.group('name')} returns an unknown type '{result}'")
        name = m.group("name")
        functions[name] = Function(name, result, params, (m.group("comment") or "").strip(), name)
    return functions


def parse_exports(text):
    """The exported names in order, each with the body it is: [(name, body)]."""
    entries = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([A-Za-z_]\w*)(?:\s*=\s*([A-Za-z_]\w*))?", line)
        if not m:
            raise ValueError(f"exports.txt: cannot read '{line}'")
        entries.append((m.group(1), m.group(2) or m.group(1)))
    return entries


def load(header_text, exports_text=None):
    """The API in export order. Without an export list, the header's order is used."""
    declared = parse_header(header_text)
    if exports_text is None:
        return list(declared.values())
    api = []
    for name, body in parse_exports(exports_text):
        if name not in declared:
            raise ValueError(f"{name} is exported but not declared in kq.h")
        fn = declared[name]
        fn.body = body
        api.append(fn)
    return api


_CPP_KIND = {INT: "kInt", TEXT: "kText", BYTES: "kBytes", OUT_BYTES: "kOutBytes",
             OUT_TEXT: "kOutText", VOID: "kVoid", RECORD: "kRecord"}


def _cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_cpp_table(api, out):
    """One table entry per exported name: its signature, comment, kinds and a call thunk."""
    out.write("// Generated from include/kq.h and exports/exports.txt; do not edit.\n")
    out.write("// clang-format off\n")
    for fn in api:
        args = []
        for i, p in enumerate(fn.params):
            if p.kind == RECORD:
                args.append(f"reinterpret_cast<{p.ctype}>(a.OutBytes({i}))")
                continue
            getter = {INT: "Int", TEXT: "Text", BYTES: "Bytes", OUT_BYTES: "OutBytes",
                      OUT_TEXT: "OutText"}[p.ctype]
            args.append(f"a.{getter}({i})")
        call = f"{fn.name}({', '.join(args)})"
        if fn.result == VOID:
            thunk = f"[](Args& a) -> Result {{ (void)a; {call}; return Result{{}}; }}"
        elif fn.result == INT:
            thunk = f"[](Args& a) -> Result {{ (void)a; return Result::Int({call}); }}"
        else:
            thunk = f"[](Args& a) -> Result {{ (void)a; return Result::Pointer({call}); }}"
        kinds = ", ".join(_CPP_KIND[p.kind] for p in fn.params)
        sizes = ", ".join(str(p.size) for p in fn.params)
        names = ", ".join(_cpp_string(p.name) for p in fn.params)
        out.write(f"{{{_cpp_string(fn.name)}, {_cpp_string(fn.body)}, "
                  f"{_cpp_string(fn.signature())}, {_cpp_string(fn.comment)}, "
                  f"{_CPP_KIND[fn.result]}, {len(fn.params)}, {{{kinds}}}, {{{names}}}, "
                  f"{{{sizes}}}, {thunk}}},\n")
    out.write("// clang-format on\n")


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: _api.py HEADER EXPORTS OUTPUT.inc\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        header = f.read()
    with open(argv[2], encoding="utf-8") as f:
        exports = f.read()
    api = load(header, exports)
    with open(argv[3], "w", encoding="utf-8") as out:
        write_cpp_table(api, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
