"""The simulator on a pty for the tests (terminal objects open its pty by
its path), and the library's one link put back after each test.

MOLTERA7_SIM names the simulator (default: moltera7-sim on PATH) and
MOLTERA7_SCENARIOS its scenario folder (default: sim/scenarios of this
source tree). The library is found as the package finds it: MOLTERA7_LIBRARY,
beside the package, or the system's loader.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
from typing import Iterator

import pytest

import moltera7

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.environ.get("MOLTERA7_SCENARIOS") or os.path.join(HERE, "..", "..", "..", "sim", "scenarios")


class Simulator:
    """moltera7-sim with a scenario; ``device`` is the pty it named."""

    def __init__(self, scenario: str) -> None:
        program = os.environ.get("MOLTERA7_SIM") or shutil.which("moltera7-sim")
        if not program:
            pytest.fail("no simulator: set MOLTERA7_SIM or put moltera7-sim on PATH")
        self.process = subprocess.Popen(
            [program, "--scenario", os.path.join(SCENARIOS, scenario), "--exit-after-idle", "120000"],
            stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        assert self.process.stdout is not None
        line = self.process.stdout.readline().strip()
        prefix = "moltera7-sim: "
        if not line.startswith(prefix):
            self.stop()
            pytest.fail(f"the simulator did not name its pty: {line!r}")
        self.device = line[len(prefix):]
        # Whatever else it prints is read and dropped, so it never blocks.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def pytest_report_header() -> str:
    return f"moltera7 from {os.path.dirname(moltera7.__file__)}"


@pytest.fixture(scope="session")
def demo() -> Iterator[Simulator]:
    """The demo terminal, with com1 and com2 mapped to it (the library reads
    MOLTERA7_COMn at every opening). com3 is a path that does not exist, so
    no test reaches a real port through it."""
    sim = Simulator("demo.json")
    os.environ["MOLTERA7_COM1"] = sim.device
    os.environ["MOLTERA7_COM2"] = sim.device
    os.environ["MOLTERA7_COM3"] = "/nonexistent/moltera7-com3"
    yield sim
    moltera7.close_com()
    sim.stop()


@pytest.fixture
def own_simulator() -> Iterator[Simulator]:
    """A demo terminal of the test's own, for a test that stops it."""
    sim = Simulator("demo.json")
    yield sim
    sim.stop()


@pytest.fixture(autouse=True)
def link_put_back(demo: Simulator) -> Iterator[None]:
    yield
    moltera7.set_escape_query(None)
    moltera7.close_com()
