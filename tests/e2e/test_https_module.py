"""The HTTPS client as a module of its own, loaded at the first question: start-up maps none of
libcurl and what it brings, and a module that cannot be loaded fails each question, not the
program."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from expect import POST_PREFIX, ai, transcript
from stand_in import Answer

MODULE = "librulechat-https.so"
# The module and the libraries it brings, by the start of their file names.
LOADED_LATE = {MODULE, "libcurl.so.", "libssl.so.", "libcrypto.so.", "libz.so."}


def loaded_late(pid: int) -> set:
    """Which of LOADED_LATE process `pid` has mapped."""
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        names = {os.path.basename(line.split()[5]) for line in maps if len(line.split()) > 5}
    return {start for start in LOADED_LATE if any(name.startswith(start) for name in names)}


def test_the_client_is_loaded_at_the_first_question(rulechat, service):
    service.script(Answer.reply("Diagonally."))
    session = rulechat.start(service=service)
    session.wait_for_prompt()
    assert loaded_late(session.process.pid) == set()
    assert session.ask(b"How does a pawn capture?") == ai("Diagonally.")
    assert loaded_late(session.process.pid) == LOADED_LATE
    outcome = session.finish()
    assert (outcome.status, outcome.stderr) == (0, b"")


def module_of(program: pathlib.Path) -> pathlib.Path:
    """Where `program` looks for the module: lib/rulechat/ beside its bin/, built or installed."""
    return program.resolve().parent.parent / "lib" / "rulechat" / MODULE


@pytest.fixture
def program_copy(rulechat, binary, tmp_path) -> pathlib.Path:
    """Runs a copy of the program from bin/ in a directory of the test's own; returns the
    directory where that copy looks for the module, not made yet."""
    assert module_of(binary).is_file(), f"no module at {module_of(binary)}"
    (tmp_path / "bin").mkdir()
    rulechat.binary = pathlib.Path(shutil.copy(binary, tmp_path / "bin"))
    return module_of(rulechat.binary).parent


def test_the_module_is_found_from_the_program_wherever_it_is(rulechat, binary, service,
                                                              program_copy):
    program_copy.mkdir(parents=True)
    shutil.copy(module_of(binary), program_copy)
    service.script(Answer.reply("Diagonally."))
    outcome = rulechat.run(b"How does a pawn capture?\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Diagonally."), ended_by_exit=False), b"")


def shared_object(path: pathlib.Path, source: str = "", exports: str = "") -> None:
    """Compiles C `source` into a shared object at `path`, with `exports` as its version script."""
    compiler = next(filter(None, map(shutil.which, ("cc", "gcc", "c++"))), None)
    if compiler is None:
        pytest.skip("no C compiler to make a shared object")
    command = [compiler, "-shared", "-fPIC", "-x", "c", "-", "-o", str(path)]
    if exports:
        script = path.with_name("exports.map")
        script.write_text(exports)
        command.append(f"-Wl,--version-script={script}")
    subprocess.run(command, input=source.encode(), check=True)


def module_of_another_version(path: pathlib.Path) -> None:
    shared_object(path, "void rulechat_https_post(void) {}\n",
                  "RULECHAT_0.0.0 { global: rulechat_https_post; local: *; };\n")


@pytest.mark.parametrize(
    "make, reason",
    [
        (None, b"cannot open shared object file"),
        (lambda path: path.write_bytes(b"not a shared object\n" * 100), b"invalid ELF header"),
        (shared_object, b"undefined symbol: rulechat_https_post"),
        # A session left open across an upgrade meets a module built for another version.
        (module_of_another_version, b"undefined symbol: rulechat_https_post, version RULECHAT_"),
    ],
    ids=["missing", "not-a-shared-object", "no-entry-point", "another-version"],
)
def test_a_module_that_cannot_be_loaded_fails_each_question(rulechat, service, program_copy,
                                                            make, reason):
    if make is not None:
        program_copy.mkdir(parents=True)
        make(program_copy / MODULE)
    outcome = rulechat.run(b"How do I castle?\nAnd en passant?\nexit\n", service=service)
    assert (outcome.status, outcome.stderr) == (0, b""), outcome
    # One line for each question, the same each time, and the prompt comes back after it.
    failure = re.escape(POST_PREFIX + b"cannot load the HTTPS client: ") + b"([^\n]+)\n"
    found = re.fullmatch(re.escape(transcript(b"@", b"@")).replace(b"@", failure), outcome.stdout)
    assert found, outcome.stdout.decode(errors="replace")
    first, second = found.groups()
    assert first == second, (first, second)
    # The module is named by its whole path, with no "bin/.." in it.
    assert first.startswith(os.fsencode(program_copy / MODULE) + b": ") and reason in first, first
    assert service.proxy_connections == 0
