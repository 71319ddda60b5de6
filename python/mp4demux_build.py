"""Build backend of the Python package (PEP 517), for `pip install ./python`.

It needs nothing beyond the standard library, so pip installs without downloading a build tool,
with or without build isolation. The wheel holds the package and a copy of the built library
(MP4DEMUX_LIBRARY, else the repository's build/release/libmp4demux.so), which the package loads
from its own folder. `pip install -e ./python` gives an editable install of the source folder,
which then finds the library as a source checkout does.
"""

import base64
import hashlib
import io
import os
import re
import sysconfig
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "mp4demux"
SONAME = "libmp4demux.so.0"


def _project():
    """name, description and requires-python from pyproject.toml; the version from the
    project's CMakeLists.txt (the one place it is written)."""
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()

    def field(key):
        m = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), text, re.M)
        if not m:
            raise RuntimeError("pyproject.toml has no %s" % key)
        return m.group(1)

    with open(os.path.join(HERE, "..", "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*mp4demux\s+VERSION\s+([0-9.]+)", f.read())
    if not m:
        raise RuntimeError("the project's CMakeLists.txt names no version")
    return field("name"), m.group(1), field("description"), field("requires-python")


def _library():
    path = os.environ.get("MP4DEMUX_LIBRARY") or os.path.join(HERE, "..", "build", "release", "libmp4demux.so")
    if not os.path.isfile(path):
        raise RuntimeError(
            "no built library at %s: build it first (cmake -S . -B build/release && cmake --build build/release)"
            " or set MP4DEMUX_LIBRARY" % path
        )
    return os.path.realpath(path)


def _tag():
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _metadata(name, version, description, requires):
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            "Description-Content-Type: text/markdown\n\n%s" % (name, version, description, requires, readme))


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.records = []

    def add(self, name, data, executable=False):
        info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = (0o755 if executable else 0o644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.records.append("%s,sha256=%s,%d" % (name, digest, len(data)))

    def close(self, dist_info):
        record = dist_info + "/RECORD"
        self.records.append(record + ",,")
        self.zip.writestr(zipfile.ZipInfo(record, date_time=(2020, 1, 1, 0, 0, 0)), "\n".join(self.records) + "\n")
        self.zip.close()


def _build(wheel_directory, editable):
    name, version, description, requires = _project()
    tag = "py3-none-any" if editable else _tag()
    filename = "%s-%s-%s.whl" % (name, version, tag)
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel = _Wheel(os.path.join(wheel_directory, filename))
    if editable:
        wheel.add(name + ".pth", (HERE + "\n").encode())
    else:
        source = os.path.join(HERE, PACKAGE)
        for entry in sorted(os.listdir(source)):
            if entry.endswith(".py") and entry != "_installed.py":
                with open(os.path.join(source, entry), "rb") as f:
                    wheel.add("%s/%s" % (PACKAGE, entry), f.read())
        with open(_library(), "rb") as f:
            wheel.add("%s/%s" % (PACKAGE, SONAME), f.read(), executable=True)
        wheel.add("%s/_installed.py" % PACKAGE, (
            "# Written by the wheel build: the library it holds, relative to this folder.\n"
            "LIBRARY = %r\nVERSION = %r\n" % (SONAME, version)).encode())
    wheel.add(dist_info + "/METADATA", _metadata(name, version, description, requires).encode())
    wheel.add(dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: mp4demux_build\nRoot-Is-Purelib: false\n"
                                     "Tag: %s\n" % tag).encode())
    wheel.add(dist_info + "/top_level.txt", (PACKAGE + "\n").encode())
    wheel.close(dist_info)
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=True)


def build_sdist(sdist_directory, config_settings=None):
    raise RuntimeError("the package is built from the repository, with its library: pip install ./python")
