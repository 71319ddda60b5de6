"""`import mp4demux` from an installation, in a fresh interpreter that is told nothing else: from
`pip install ./python` (the wheel carries the library) and from `cmake --install` of the build
the library under test comes from (the package finds the library the installation put beside
it, also once the whole prefix has moved)."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, data_path

PROBE = (
    "import mp4demux, sys\n"
    "f = mp4demux.open(sys.argv[1])\n"
    "print(mp4demux.library_path)\n"
    "print(mp4demux.__version__)\n"
    "print(sum(1 for p in f.packets()))\n"
    "print(mp4demux.__file__)\n"
)


def run_installed(site, cwd):
    env = dict((k, v) for k, v in os.environ.items() if k not in ("MP4DEMUX_LIBRARY", "PYTHONPATH"))
    env["PYTHONPATH"] = site
    r = subprocess.run([sys.executable, "-c", PROBE, data_path("h264_aac.mp4")], capture_output=True, text=True,
                       env=env, cwd=cwd)
    assert r.returncode == 0, r.stderr
    library, version, count, module = r.stdout.split("\n")[:4]
    return library, version, int(count), module


def project_version():
    import mp4demux

    return mp4demux.__version__


def test_pip_install_carries_the_library(tmp_path):
    import mp4demux

    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("no pip for this interpreter")
    target = tmp_path / "site"
    env = dict(os.environ, MP4DEMUX_LIBRARY=mp4demux.library_path, PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--target", str(target), PACKAGE_ROOT],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    library, version, count, module = run_installed(str(target), str(tmp_path))
    assert library == str(target / "mp4demux" / "libmp4demux.so.0")
    with open(library, "rb") as a, open(os.path.realpath(mp4demux.library_path), "rb") as b:
        assert a.read() == b.read()
    assert module.startswith(str(target))
    assert version == project_version()
    assert count == 50 + 88
    # Nothing was left in the source folder.
    assert not glob.glob(os.path.join(PACKAGE_ROOT, "*.egg-info")) and not os.path.exists(
        os.path.join(PACKAGE_ROOT, "build"))


def test_cmake_install_puts_the_package_beside_the_library(tmp_path):
    import mp4demux

    build = os.path.dirname(os.path.realpath(mp4demux.library_path))
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")) or shutil.which("cmake") is None:
        pytest.skip("the library under test is not in a CMake build folder")
    manifest = os.path.join(build, "install_manifest.txt")
    saved = open(manifest, "rb").read() if os.path.exists(manifest) else None
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path / "prefix")], capture_output=True,
                           text=True)
    finally:
        if saved is None:
            if os.path.exists(manifest):
                os.remove(manifest)
        else:
            with open(manifest, "wb") as f:
                f.write(saved)
    assert r.returncode == 0, r.stdout + r.stderr
    installed = glob.glob(str(tmp_path / "prefix" / "**" / "mp4demux" / "_installed.py"), recursive=True)
    if not installed:
        pytest.skip("this build installs no Python package (no Python 3 found when it was configured)")
    assert len(installed) == 1
    site = os.path.dirname(os.path.dirname(installed[0]))
    relative_site = os.path.relpath(site, tmp_path / "prefix")
    libraries = glob.glob(str(tmp_path / "prefix" / "**" / "libmp4demux.so.0"), recursive=True)
    assert len(libraries) == 1
    for prefix in ("prefix", "moved"):
        if prefix == "moved":
            os.rename(tmp_path / "prefix", tmp_path / "moved")
        site = str(tmp_path / prefix / relative_site)
        library, version, count, module = run_installed(site, str(tmp_path))
        assert os.path.realpath(library) == os.path.realpath(libraries[0].replace("/prefix/", "/%s/" % prefix))
        assert module.startswith(site)
        assert version == project_version()
        assert count == 50 + 88
