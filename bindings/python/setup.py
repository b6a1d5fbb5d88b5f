"""The package's version is the library's. It comes, first found, from
MOLTERA7_VERSION (a packager's, e.g. debian/rules's upstream version), from
project(VERSION) in the project's CMakeLists.txt when built in the source
tree, or from the PKG-INFO an sdist carries, which has no CMakeLists.txt."""

import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version() -> str:
    given = os.environ.get("MOLTERA7_VERSION", "").strip()
    if given:
        return given
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"project\(\s*moltera7\s+VERSION\s+([0-9.]+)", f.read())
        if not found:
            raise RuntimeError(f"{cmake}: no project(moltera7 VERSION ...)")
        return found.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            found = re.search(r"^Version:\s*(\S+)", f.read(), re.M)
        if found:
            return found.group(1)
    raise RuntimeError("no version: set MOLTERA7_VERSION, or build in the source tree or from an sdist")


setup(version=project_version())
