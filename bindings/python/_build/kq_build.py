"""A build backend of our own for the `kq` package: the package is pure Python, so the wheel is
a zip archive written with the standard library and nothing has to be downloaded to build or
install it (`pip install bindings/python` works with no package index).

The wheel and the sdist carry kq/_table.py, the library's functions generated from the source
tree's header, export list and table of results, so that the installed binding needs no header.
"""

import base64
import hashlib
import importlib.util
import io
import os
import zipfile

NAME = "kq"
VERSION = "1.0.0"
_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DIST_INFO = f"{NAME}-{VERSION}.dist-info"
_TAG = "py3-none-any"


def _metadata():
    with open(os.path.join(_HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: Python binding of libKQ, the point-of-sale display, printer and cash "
            "drawer drivers\nRequires-Python: >=3.8\n"
            f"Description-Content-Type: text/markdown\n\n{readme}")


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: kq_build\nRoot-Is-Purelib: true\nTag: {_TAG}\n"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


_TABLE = "_table.py"
_SOURCE_TREE = os.path.dirname(os.path.dirname(_HERE))


def _generated_table():
    """kq/_table.py from the source tree's API files, or None outside a source tree (an sdist
    carries the file itself)."""
    sources = [os.path.join(_SOURCE_TREE, *p) for p in
               (("include", "kq.h"), ("exports", "exports.txt"), ("exports", "results.txt"))]
    if not all(os.path.isfile(p) for p in sources):
        return None
    reader = importlib.util.spec_from_file_location("kq_api", os.path.join(_HERE, NAME, "_api.py"))
    api = importlib.util.module_from_spec(reader)
    reader.loader.exec_module(api)
    texts = []
    for path in sources:
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    out = io.StringIO()
    api.write_python_table(api.load(*texts), out)
    return out.getvalue().encode()


def _package_files():
    folder = os.path.join(_HERE, NAME)
    table = _generated_table()
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") and not (name == _TABLE and table is not None):
            with open(os.path.join(folder, name), "rb") as f:
                yield f"{NAME}/{name}", f.read()
    if table is not None:
        yield f"{NAME}/{_TABLE}", table


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, _DIST_INFO)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(target, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return _DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    filename = f"{NAME}-{VERSION}-{_TAG}.whl"
    entries = list(_package_files())
    entries.append((f"{_DIST_INFO}/METADATA", _metadata().encode()))
    entries.append((f"{_DIST_INFO}/WHEEL", _wheel_file().encode()))
    record = [_record_line(path, data) for path, data in entries]
    record.append(f"{_DIST_INFO}/RECORD,,")
    entries.append((f"{_DIST_INFO}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    import tarfile

    filename = f"{NAME}-{VERSION}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for name in ("pyproject.toml", "README.md", "_build/kq_build.py"):
            sdist.add(os.path.join(_HERE, name), f"{NAME}-{VERSION}/{name}")
        for path, data in _package_files():
            info = tarfile.TarInfo(f"{NAME}-{VERSION}/{path}")
            info.size = len(data)
            sdist.addfile(info, io.BytesIO(data))
    return filename
