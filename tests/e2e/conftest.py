"""Fixtures for running the built rulechat program against the local stand-in service.

* `service` / `service_h1`: the stand-in (one per session) offering HTTP/2 and HTTP/1.1 / only
  HTTP/1.1, with script and records cleared before every test. `any_service` runs a test once
  with each.
* `rulechat`: runs the program in a fresh working directory with a clean environment; see
  Runner.run, and Runner.start for a run that is fed one line at a time.
* `memory_limited`: skips a test under AddressSanitizer, which cannot run under an
  address-space limit; `limited()` is the preexec_fn that sets one (MEMORY_LIMIT, 4 GiB) for
  the program.
* Routes: the program reaches the stand-in through its proxy (HTTPS_PROXY, the runner's
  default) or, in the private network that tests/e2e/run-isolated makes, directly at
  127.0.0.1:443 by the service's own name (env=DIRECT). Tests marked `direct` are skipped
  outside that network, where going direct would look the name up on the real network.
"""

import dataclasses
import json
import os
import pathlib
import resource
import select
import socket
import subprocess
import sys
import time

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "stand_in"))

from stand_in import StandIn  # noqa: E402

import expect  # noqa: E402

# config= value that puts a directory where config.json belongs.
DIRECTORY = object()
# key= value that leaves OPENAI_API_KEY unset; as a value in env=, it leaves that variable unset.
UNSET = None
# stdin= value for Runner.run that starts the program with no descriptor 0 at all.
CLOSED = object()
# env= value that sends the program straight to the stand-in, with no proxy.
DIRECT = {"HTTPS_PROXY": UNSET}


def _no_direct_route():
    """Why this run cannot take the direct route, or None when it can."""
    network = os.environ.get("RULECHAT_E2E_NETWORK")
    if network is None:
        return "not started by tests/e2e/run-isolated, so not in a private network"
    if network != "private":
        return network
    others = [name for _, name in socket.if_nameindex() if name != "lo"]
    if others:
        return f"the network is not private: it has {', '.join(others)}"
    return None


NO_DIRECT_ROUTE = _no_direct_route()

# The two routes, for tests that take both: route=PROXIED or route=DIRECT.
PROXIED = {}
ROUTES = [pytest.param(PROXIED, id="proxied"),
          pytest.param(DIRECT, id="direct", marks=pytest.mark.direct)]


# The address-space limit the hostile cases run under.
MEMORY_LIMIT = 4 << 30


def sanitized(binary) -> bool:
    """True for a build under AddressSanitizer, which cannot start under an address-space limit."""
    with open(binary, "rb") as program:
        return b"libasan.so" in program.read()


def limited(limit=MEMORY_LIMIT, core=None):
    """A preexec_fn that sets the address-space limit and, if given, the core size limit."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if core is not None:
            resource.setrlimit(resource.RLIMIT_CORE, (core, core))
    return apply


def pytest_configure(config):
    config.addinivalue_line("markers", "direct: goes straight to the stand-in, with no proxy")


def pytest_report_header(config):
    return f"direct route: {NO_DIRECT_ROUTE or 'yes, in a private network'}"


def pytest_runtest_setup(item):
    if NO_DIRECT_ROUTE and item.get_closest_marker("direct"):
        pytest.skip(NO_DIRECT_ROUTE)


def _binary() -> pathlib.Path:
    given = os.environ.get("RULECHAT_BINARY")
    if given:
        return pathlib.Path(given).resolve()  # the program runs in another directory
    for preset in ("dev", "ci"):
        candidate = REPO_ROOT / "build" / preset / "rulechat"
        if candidate.exists():
            return candidate
    return REPO_ROOT / "build" / "dev" / "rulechat"


@dataclasses.dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes


class Session:
    """A running program, fed one line at a time; see Runner.start."""

    def __init__(self, process: subprocess.Popen, timeout: float):
        self.process = process
        self.timeout = timeout
        self.stdout = bytearray()

    def _read_until(self, marker: bytes, deadline: float, start: int = 0) -> None:
        """Reads until what came from `start` on ends with `marker`."""
        while len(self.stdout) <= start or not self.stdout.endswith(marker):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                pytest.fail(f"rulechat printed no {marker!r} within {self.timeout} s; "
                            f"stdout {bytes(self.stdout)!r:.2000}")
            data = os.read(self.process.stdout.fileno(), 65536)
            if not data:
                pytest.fail(f"rulechat ended while {marker!r} was awaited; "
                            f"stdout {bytes(self.stdout)!r:.2000}")
            self.stdout += data

    def ask(self, line: bytes, *, end: bytes = b"\n", piece: int = 0,
            pause: float = 0.0) -> bytes:
        """Sends `line` and `end`, and returns what the program printed for it, once the next
        prompt has come (the prompt itself not included). With `piece`, the bytes go out in
        writes of that many bytes, `pause` seconds apart."""
        deadline = time.monotonic() + self.timeout
        self._read_until(expect.PROMPT, deadline)
        data = line + end
        step = piece or len(data) or 1
        for at in range(0, len(data), step):
            if at and pause:
                time.sleep(pause)
            self.process.stdin.write(data[at : at + step])
            self.process.stdin.flush()
        deadline = time.monotonic() + self.timeout
        start = len(self.stdout)
        self._read_until(expect.PROMPT, deadline, start)
        return bytes(self.stdout[start : -len(expect.PROMPT)])

    def wait_for_prompt(self) -> None:
        """Waits until the program asks for a line, sending nothing."""
        self._read_until(expect.PROMPT, time.monotonic() + self.timeout)

    def write(self, data: bytes) -> None:
        """Sends `data` as it is, waiting for nothing."""
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def peak_memory(self) -> int:
        """The program's peak resident set so far (VmHWM), in bytes."""
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM in /proc/PID/status")

    def finish(self) -> Outcome:
        """Ends the input and returns the whole run as Runner.run does."""
        try:
            rest, stderr = self.process.communicate(timeout=self.timeout)  # closes the input
        except subprocess.TimeoutExpired:
            pytest.fail(f"rulechat did not end within {self.timeout} s of its input's end")
        self.stdout += rest
        return Outcome(self.process.returncode, bytes(self.stdout), stderr)

    def kill(self) -> None:
        """Ends a program still running (the test stopped early) and closes its pipes."""
        if self.process.returncode is None:
            self.process.kill()
            self.process.communicate()


class Runner:
    def __init__(self, binary: pathlib.Path, workdir: pathlib.Path):
        self.binary = binary
        self.workdir = workdir
        self.sessions: list[Session] = []

    def prepare(self, service=None, config=expect.CONFIG, key="sk-test-key",
                env=None) -> dict:
        """Writes config.json as run() would and returns the environment run() gives the program."""
        path = self.workdir / "config.json"
        if config is DIRECTORY:
            path.mkdir()
        elif isinstance(config, dict):
            path.write_text(json.dumps(config), encoding="utf-8")
        elif isinstance(config, str):
            path.write_text(config, encoding="utf-8")
        elif isinstance(config, bytes):
            path.write_bytes(config)

        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if key is not UNSET:
            environment["OPENAI_API_KEY"] = key
        if service is not None:
            environment.update(service.environment())
        for name, value in (env or {}).items():
            if value is UNSET:
                environment.pop(name, None)
            else:
                environment[name] = value
        return environment

    def run(self, stdin=b"", *, service=None, config=expect.CONFIG, key="sk-test-key",
            env=None, timeout=60) -> Outcome:
        """Runs the program once and returns its status and output.

        stdin: bytes fed to the program, then closed; or what Popen takes as stdin (a
        descriptor, a file, subprocess.DEVNULL); or CLOSED for no descriptor 0 at all (the
        program is started through /bin/sh, which closes it). service: the stand-in to reach (sets
        HTTPS_PROXY and SSL_CERT_FILE). config: a dict (written as JSON), str or bytes (written
        as they are), None for no file, or DIRECTORY. key: OPENAI_API_KEY, or UNSET. env: more
        variables, which win over the ones above (UNSET as a value removes one). The
        environment holds nothing else but PATH.
        """
        environment = self.prepare(service, config, key, env)
        command = [str(self.binary)]
        feed = {"input": stdin} if isinstance(stdin, (bytes, bytearray)) else {"stdin": stdin}
        if stdin is CLOSED:
            command = ["/bin/sh", "-c", 'exec "$0" 0<&-', str(self.binary)]
            feed = {"stdin": subprocess.DEVNULL}
        try:
            done = subprocess.run(command, cwd=self.workdir, env=environment,
                                  capture_output=True, timeout=timeout, **feed)
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"rulechat did not finish within {timeout} s; "
                        f"stdout {expired.stdout!r:.2000} stderr {expired.stderr!r:.2000}")
        return Outcome(done.returncode, done.stdout, done.stderr)

    def start(self, *, service=None, config=expect.CONFIG, key="sk-test-key", env=None,
              timeout=60, nonblocking_input=False) -> Session:
        """Starts the program as run() would, with its input left open for Session.ask.
        `timeout` bounds each wait; a session still running at the test's end is killed.
        nonblocking_input: the input pipe's end in the program is in non-blocking mode, as a
        parent that shares its own descriptor with the program may leave it."""
        environment = self.prepare(service, config, key, env)
        read_end = write_end = None
        if nonblocking_input:
            read_end, write_end = os.pipe()
            os.set_blocking(read_end, False)
        try:
            process = subprocess.Popen([str(self.binary)],
                                       stdin=subprocess.PIPE if read_end is None else read_end,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       cwd=self.workdir, env=environment)
        except BaseException:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
            raise
        if read_end is not None:
            os.close(read_end)
            process.stdin = os.fdopen(write_end, "wb")
        session = Session(process, timeout)
        self.sessions.append(session)
        return session


@pytest.fixture(scope="session")
def binary() -> pathlib.Path:
    path = _binary()
    if not os.access(path, os.X_OK):
        pytest.fail(f"no rulechat program at {path}: build it, or set RULECHAT_BINARY")
    return path


@pytest.fixture
def memory_limited(binary):
    if sanitized(binary):
        pytest.skip("AddressSanitizer cannot run under an address-space limit")


@pytest.fixture
def rulechat(binary, tmp_path) -> Runner:
    workdir = tmp_path / "cwd"
    workdir.mkdir()
    runner = Runner(binary, workdir)
    yield runner
    for session in runner.sessions:
        session.kill()


@pytest.fixture(scope="session")
def _stand_in():
    # One stand-in, since only one can have port 443; service_h1 switches HTTP/2 off for a test.
    with StandIn(http2=True, direct=NO_DIRECT_ROUTE is None) as service:
        yield service


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call":
        item.passed_its_call = report.passed


def _finish(request, service: StandIn) -> None:
    """Fails a test that passed without asking for every answer it scripted: such answers
    stand for requests that were expected and never came."""
    left = service.unused_answers
    service.reset()
    if left and getattr(request.node, "passed_its_call", False):
        pytest.fail(f"{left} scripted answer(s) never asked for")


@pytest.fixture
def service(_stand_in, request) -> StandIn:
    _stand_in.reset()
    yield _stand_in
    _finish(request, _stand_in)


@pytest.fixture
def service_h1(_stand_in, request) -> StandIn:
    _stand_in.reset()
    _stand_in.http2 = False
    yield _stand_in
    _finish(request, _stand_in)


@pytest.fixture(params=["HTTP/2", "HTTP/1.1"])
def any_service(request) -> StandIn:
    return request.getfixturevalue("service" if request.param == "HTTP/2" else "service_h1")
