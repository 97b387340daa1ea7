#!/usr/bin/env python3
"""Checks a program against its man page and its version.

  check_man_pages.py NAME VERSION PROGRAM [PAGE]

`PROGRAM --version` must print "NAME VERSION" on stdout and exit 0. PAGE, when given, must name
every option, command, device and fault that `PROGRAM --help` lists, and --version. Each one
missing is reported by name, so a new option shows at once which page to extend.
"""
import gzip
import re
import subprocess
import sys

# Headers in --help after which names are listed: inline ("faults: a b") or one an indented line.
LIST_HEADERS = ("commands", "devices", "models", "faults")


def help_names(program, text):
    """The options, commands and listed names of a --help text."""
    names = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
    base = re.escape(program)
    header = None
    for line in text.splitlines():
        m = re.match(r"^\s*(?:usage:)?\s*" + base + r"\s+(?:\[OPTIONS\]\s+)?([a-z][\w-]*)", line)
        if m:
            names.add(m.group(1))
        m = re.match(r"^([a-z]+):\s*(.*)$", line)
        if m:
            header = m.group(1) if m.group(1) in LIST_HEADERS else None
            if header:
                names.update(re.findall(r"(?<![\w-])([a-z][\w-]*)", m.group(2)))
            continue
        if header and re.match(r"^\s+[a-z]", line):
            names.add(line.split()[0])
        elif not line.startswith(" "):
            header = None
    return names


def page_text(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    text = data.decode("utf-8")
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\e", "", text)
    return text.replace("\\-", "-")


def main():
    name, version, program = sys.argv[1:4]
    page = sys.argv[4] if len(sys.argv) > 4 else None
    problems = []

    run = subprocess.run([program, "--version"], capture_output=True, text=True)
    if run.returncode != 0 or run.stdout != f"{name} {version}\n":
        problems.append(f"`{name} --version` printed {run.stdout!r} (exit {run.returncode}), "
                        f"expected {name + ' ' + version!r} and exit 0")

    if page:
        run = subprocess.run([program, "--help"], capture_output=True, text=True)
        if run.returncode != 0:
            problems.append(f"`{name} --help` exited {run.returncode}")
        listed = help_names(name, run.stdout) | {"--version"}
        text = page_text(page)
        for item in sorted(listed):
            if not re.search(r"(?<![\w-])" + re.escape(item) + r"(?![\w-])", text):
                problems.append(f"{page} does not name {item}, which `{name} --help` lists")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
