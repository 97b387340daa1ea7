"""Reads the library's API from its two sources: the export list and the public header.

The export list (exports/exports.txt) names every exported function, one a line, "Name" or
"Name = Body" for a name that is the very same function as Body. The header (include/kq.h)
declares each of them on one line, `KQ_API <result> <Name>(<parameters>);`, with the function's
description in the comment right above it. The table of results (exports/results.txt, beside the
export list) says for each name which results mean success. The Python binding types and
documents its functions from these, and the `kq` command's table is generated from them at build
time, so nothing about the API is written twice.

Run as a program it writes the C++ table of the `kq` command, or (for an OUTPUT ending in .py)
the table the installed binding loads instead of the header, `kq/_table.py`:
    python3 _api.py HEADER EXPORTS RESULTS OUTPUT.inc|OUTPUT.py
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
# A comment that only separates the header's sections: "/* ---- Ports ------ */".
_SECTION = re.compile(r"^/\*\s*-{3,}")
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
    rule: object = None  # a Rule: which results mean success
    note: str = ""  # what the header says about the whole family

    def exit_line(self):
        return self.rule.exit_line() if self.rule else ""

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


def _comments_above(lines):
    """For each line, the text of the comment that ends on the line right above it ("" if none),
    and the note of the section it is in ("" if none).

    Only the nearest comment describes a declaration. A comment that opens a section (right
    after its separator, "/* ---- Name ---- */") and is followed by another comment rather than
    a declaration is a note on the whole section; a blank line, a separator or any other line in
    between ends a description."""
    above, notes = [], []
    current, pending, inside = [], "", False
    note, after_separator, opening = "", False, None
    for line in lines:
        above.append(pending)
        notes.append(note)
        stripped = line.strip()
        if not inside:
            if not stripped.startswith("/*") or _SECTION.match(stripped):
                if opening is not None and stripped.startswith("KQ_API"):
                    notes[-1] = note = ""  # the opening comment was the first description
                after_separator = bool(_SECTION.match(stripped))
                if after_separator:
                    note = ""
                pending, opening = "", None
                continue
            if opening is not None:  # a second comment: the first one was the section's note
                note, opening = opening, None
                notes[-1] = note
            current, inside = [], True
            stripped = stripped[2:]
        end = stripped.endswith("*/")
        if end:
            stripped = stripped[:-2]
        current.append(stripped.lstrip("*").strip())
        if end:
            inside = False
            pending = re.sub(r"\s+", " ", " ".join(current)).strip()
            if after_separator:
                opening, after_separator = pending, False
    return above, notes


def parse_header(text):
    """Every declaration of the header, by name."""
    text = _join_wrapped(text)
    records = parse_records(text)
    functions = {}
    lines = text.splitlines()
    above, notes = _comments_above(lines)
    for number, line in enumerate(lines):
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
        comment = above[number] or (m.group("comment") or "").strip()
        functions[name] = Function(name, result, params, comment, name, note=notes[number])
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


@dataclass
class Rule:
    """Which results of a function mean success: `op` is one of >, >=, ==, != (against `value`),
    "text" (a returned text that is not empty) or "always"."""
    op: str
    value: int = 0
    written: str = ""  # the value as the table writes it, for messages

    def succeeded(self, result):
        if self.op == "always":
            return True
        if self.op == "text":
            return bool(result)
        if result is None:
            return False
        return {">": result > self.value, ">=": result >= self.value,
                "==": result == self.value, "!=": result != self.value}[self.op]

    def _words(self):
        """(when it succeeds, when it fails), in words."""
        v = self.written
        return {
            ">": (f"the result is above {v}", f"it is {v} or below"),
            ">=": (f"the result is {v} or above", f"it is below {v}"),
            "==": (f"the result is {v}", "it is any other value"),
            "!=": (f"the result is not {v}", f"it is {v}"),
            "text": ("the returned text is not empty", "it is empty (no reply)"),
        }[self.op]

    def exit_line(self):
        if self.op == "always":
            return "exit: 0 whatever the result (none of its results means failure), 1 never"
        ok, failed = self._words()
        return f"exit: 0 when {ok}, 1 when {failed}"

    def sentence(self):
        if self.op == "always":
            return "Succeeds whatever the result: none of its results means failure."
        ok, failed = self._words()
        return f"Succeeds when {ok}; fails when {failed}."


# A value is decimal or 0x hex; a decimal with a leading zero is neither (C would read it as octal).
_RULE = re.compile(r"(?P<op>>=|>|==|!=)\s*(?P<value>-?(?:0[xX][0-9a-fA-F]+|0|[1-9]\d*))|"
                   r"(?P<word>text|always)")


def parse_results(text):
    """The success rule of every name in the table of results, by name."""
    rules = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split(None, 1)
        m = _RULE.fullmatch(parts[1].strip()) if len(parts) == 2 else None
        if not m or not re.fullmatch(r"[A-Za-z_]\w*", parts[0]):
            raise ValueError(f"results.txt:{number}: cannot read '{line}'")
        if parts[0] in rules:
            raise ValueError(f"results.txt:{number}: {parts[0]} has a rule already")
        if m.group("word"):
            rules[parts[0]] = Rule(m.group("word"))
        else:
            rules[parts[0]] = Rule(m.group("op"), int(m.group("value"), 0), m.group("value"))
    return rules


def load(header_text, exports_text=None, results_text=None):
    """The API in export order. Without an export list, the header's order is used. With a table
    of results, every exported name must have exactly one rule there and the table no others."""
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
    if results_text is not None:
        rules = parse_results(results_text)
        for fn in api:
            fn.rule = rules.pop(fn.name, None)
            if fn.rule is None:
                raise ValueError(f"results.txt: no rule for {fn.name}")
            if fn.rule.op == "text" and fn.result == INT or \
                    fn.rule.op not in ("text", "always") and fn.result != INT:
                raise ValueError(f"results.txt: the rule of {fn.name} does not fit its result")
        if rules:
            raise ValueError(f"results.txt: not exported: {', '.join(sorted(rules))}")
    return api


_CPP_KIND = {INT: "kInt", TEXT: "kText", BYTES: "kBytes", OUT_BYTES: "kOutBytes",
             OUT_TEXT: "kOutText", VOID: "kVoid", RECORD: "kRecord"}


def _cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


_CPP_RULE = {">": "kAbove", ">=": "kAtLeast", "==": "kEquals", "!=": "kNotEquals",
             "text": "kText", "always": "kAlways"}


def write_cpp_table(api, out):
    """One table entry per exported name: its signature, comment, success rule, kinds and a call
    thunk."""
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
        rule = (f"{{Rule::{_CPP_RULE[fn.rule.op]}, {fn.rule.value}}}, "
                f"{_cpp_string(fn.exit_line())}")
        out.write(f"{{{_cpp_string(fn.name)}, {_cpp_string(fn.body)}, "
                  f"{_cpp_string(fn.signature())}, {_cpp_string(fn.comment)}, "
                  f"{_cpp_string(fn.note)}, {rule}, "
                  f"{_CPP_KIND[fn.result]}, {len(fn.params)}, {{{kinds}}}, {{{names}}}, "
                  f"{{{sizes}}}, {thunk}}},\n")
    out.write("// clang-format on\n")


def write_python_table(api, out):
    """The API as plain data, one row per exported name: what the binding needs at run time, so
    that an installed binding reads no header."""
    rows = []
    for fn in api:
        rule = (fn.rule.op, fn.rule.value, fn.rule.written) if fn.rule else None
        rows.append((fn.name, fn.body, fn.result,
                     [(p.ctype, p.name, p.size) for p in fn.params],
                     fn.comment, fn.note, rule))
    out.write('"""The library\'s functions: signatures, descriptions and success rules, generated '
              'from\ninclude/kq.h, exports/exports.txt and exports/results.txt; do not edit."""\n\n')
    out.write("FUNCTIONS = [\n")
    for row in rows:
        out.write(f"    {row!r},\n")
    out.write("]\n")


def from_table(rows):
    """The API from the rows write_python_table wrote."""
    api = []
    for name, body, result, params, comment, note, rule in rows:
        fn = Function(name, result, [Param(*p) for p in params], comment, body, note=note)
        fn.rule = Rule(*rule) if rule else None
        api.append(fn)
    return api


def write_table(header, exports, results, output):
    """Reads the three sources and writes the table `output` names (.inc or .py)."""
    texts = []
    for path in (header, exports, results):
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    api = load(*texts)
    with open(output, "w", encoding="utf-8") as out:
        if output.endswith(".py"):
            write_python_table(api, out)
        else:
            write_cpp_table(api, out)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: _api.py HEADER EXPORTS RESULTS OUTPUT.inc|OUTPUT.py\n")
        return 2
    try:
        write_table(*argv[1:5])
    except ValueError as e:
        sys.stderr.write(f"_api.py: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
