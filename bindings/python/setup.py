"""The package's version is the library's, read from the project's
CMakeLists.txt (project(VERSION)), where it is set once for everything."""

import os
import re

from setuptools import setup


def project_version() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    cmake = os.path.join(here, "..", "..", "CMakeLists.txt")
    with open(cmake, encoding="utf-8") as f:
        found = re.search(r"project\(\s*moltera7\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError(f"{cmake}: no project(moltera7 VERSION ...)")
    return found.group(1)


setup(version=project_version())
