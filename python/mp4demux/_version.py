"""The package's version: the project's, as an installation wrote it, or read from the project's
CMakeLists.txt when the package is used from its source folder."""

import os
import re


def _version():
    try:
        from . import _installed

        return _installed.VERSION
    except ImportError:
        pass
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            m = re.search(r"project\(\s*mp4demux\s+VERSION\s+([0-9.]+)", f.read())
    except OSError:
        m = None
    return m.group(1) if m else "0+unknown"


__version__ = _version()
