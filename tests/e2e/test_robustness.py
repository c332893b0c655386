"""A program that cannot be made to crash, leak the key or drive the terminal: memory limits,
core dumps, standard descriptors that are closed or cannot be written, and answers holding
terminal control sequences."""

import functools
import os
import pathlib
import pty
import resource
import signal
import struct
import subprocess
import time
import zlib

import pytest

from conftest import limited
from expect import GOODBYE, PROMPT, ai, conversation, request_document, transcript
from stand_in import Answer

def run(rulechat, stdin, *, service=None, env=None, preexec_fn=None, stdout=subprocess.PIPE,
        shell_redirect=None, config=None, timeout=60):
    """Runs the program as Runner.run does, with extra control over the process."""
    kwargs = {} if config is None else {"config": config}
    environment = rulechat.prepare(service, env=env, **kwargs)
    command = [str(rulechat.binary)]
    if shell_redirect:  # for instance "1>&-": the program starts with that descriptor closed
        command = ["/bin/sh", "-c", f'exec "$0" {shell_redirect}', str(rulechat.binary)]
    done = subprocess.run(command, cwd=rulechat.workdir, env=environment, input=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                          timeout=timeout)
    return done


def test_config_without_end_gives_one_line(rulechat, service, memory_limited):
    (rulechat.workdir / "config.json").symlink_to("/dev/zero")
    done = run(rulechat, b"hello\n", service=service, config=False, preexec_fn=limited())
    assert (done.returncode, done.stdout, done.stderr) == (
        1, b"Error loading config file: read config.json: the file is larger than memory "
           b"allows\n", b"")
    assert service.requests == []


def test_instructions_a_quarter_of_the_memory_limit(rulechat, service, memory_limited):
    # At its peak the program holds the instructions about three and a half times over: one
    # copy more does not fit in four times their size, whatever that size.
    size = 256 << 20
    service.script(Answer.reply("Fine."))
    done = run(rulechat, b"hello\n", service=service, preexec_fn=limited(4 * size),
               config={"instructions": "a" * size, "ruleset": "Chess"}, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, transcript(ai("Fine."), ended_by_exit=False), b""), \
        "the instructions, held as often as they must be, did not fit in four times their size"
    assert len(service.requests[0].body) > size


# An answer's body may take this many bytes once unpacked.
BODY_LIMIT = 256 << 20
BODY_TOO_LARGE = b"Error reading response: the answer's body is larger than 268435456 bytes\n"


@functools.cache
def gzip_bomb(unpacked: int = 4 << 30) -> bytes:
    """One gzip member of `unpacked` zero bytes (a multiple of 1 MiB), a thousandth of that on
    the wire: each mebibyte ends in a full flush, which makes its compressed form the same every
    time, so it is compressed once and repeated."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    mebibyte = bytes(1 << 20)
    block = deflate.compress(mebibyte) + deflate.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    zeros = bytes(16 << 20)
    for _ in range(unpacked // len(zeros)):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(unpacked % len(zeros)), crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03"
    trailer = struct.pack("<II", crc, unpacked & 0xFFFFFFFF)
    return header + block * (unpacked >> 20) + deflate.flush(zlib.Z_FINISH) + trailer


OVER_THE_LIMIT = {
    "gzip-bomb": lambda: Answer(body=gzip_bomb(), headers=[("Content-Type", "application/json"),
                                                          ("Content-Encoding", "gzip")]),
    "3-GiB-body": lambda: Answer(body=b" " * (1 << 20), repeat=3 << 10),
}


@pytest.mark.parametrize("kind", OVER_THE_LIMIT)
def test_answer_over_the_body_limit(rulechat, any_service, memory_limited, kind):
    any_service.script(Answer.reply("One."), OVER_THE_LIMIT[kind](), Answer.reply("Three."))
    done = run(rulechat, b"first?\nsecond?\nthird?\n", service=any_service,
               preexec_fn=limited())
    assert (done.returncode, done.stdout, done.stderr) == (
        0, transcript(ai("One."), BODY_TOO_LARGE, ai("Three."), ended_by_exit=False), b""), \
        "an answer's body over 256 MiB must fail its turn, and only that turn"
    assert [r.body for r in any_service.requests] == [
        request_document(conversation(("user", "first?"))),
        request_document(conversation(("user", "first?"), ("assistant", "One."),
                                      ("user", "second?"))),
        request_document(conversation(("user", "first?"), ("assistant", "One."),
                                      ("user", "second?"), ("user", "third?")))]
    # Reading stopped at the limit: the service never got to send much more (what the socket
    # buffers on the way hold).
    assert any_service.body_bytes_sent < BODY_LIMIT + (64 << 20)


def test_no_core_dump_whatever_the_limit(rulechat, service):
    pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
    if pattern.startswith("|") or "/" in pattern:
        pytest.skip(f"core files go elsewhere here (core_pattern {pattern!r})")
    environment = rulechat.prepare(service)
    process = subprocess.Popen([str(rulechat.binary)], cwd=rulechat.workdir, env=environment,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               preexec_fn=limited(resource.RLIM_INFINITY,
                                                  resource.RLIM_INFINITY))
    assert os.read(process.stdout.fileno(), 4096) == PROMPT
    process.send_signal(signal.SIGQUIT)
    _, stderr = process.communicate(timeout=10)
    assert (process.returncode, stderr) == (-signal.SIGQUIT, b"")
    assert [p.name for p in rulechat.workdir.iterdir() if p.name.startswith("core")] == []


@pytest.mark.parametrize("closed", ["0<&-", "2>&-"])
def test_closed_input_or_error_descriptor(rulechat, service, closed):
    if closed != "0<&-":
        service.script(Answer.reply("Fine."))
    stdin = b"" if closed == "0<&-" else b"hello\nexit\n"
    done = run(rulechat, stdin, service=service, shell_redirect=closed)
    expected = PROMPT + b"\n" + GOODBYE if closed == "0<&-" else transcript(ai("Fine."))
    assert (done.returncode, done.stdout) == (0, expected)
    assert len(service.requests) == (0 if closed == "0<&-" else 1)


def test_closed_output_sends_nothing(rulechat, service):
    done = run(rulechat, b"hello\nagain\n", service=service, shell_redirect="1>&-", timeout=20)
    assert (done.returncode, done.stderr) == (1, b"")
    assert service.requests == [] and service.proxy_connections == 0


def test_output_that_cannot_be_written_stops_the_questions(rulechat, service):
    with open("/dev/full", "wb") as full:
        done = run(rulechat, b"hello\nagain\nexit\n", service=service, stdout=full)
    assert (done.returncode, done.stderr) == (1, b"")
    # The prompt already failed, so not even the first question went out.
    assert service.requests == []


def test_closed_pipe_with_sigpipe_ignored_stops_the_questions(rulechat, service):
    service.script(Answer.reply("Fine."))
    environment = rulechat.prepare(service)
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        [str(rulechat.binary)], cwd=rulechat.workdir, env=environment, stdin=subprocess.PIPE,
        stdout=write_end, stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    os.close(write_end)
    assert os.read(read_end, 4096) == PROMPT
    os.close(read_end)  # nobody reads the answers any more
    _, stderr = process.communicate(b"hello\nagain\nexit\n", timeout=30)
    assert (process.returncode, stderr) == (1, b"")
    assert len(service.requests) == 1


CONTROL = "Bold \x1b[1mtext\x1b[0m, a title \x1b]0;owned\x07, a clipboard \x1b]52;c;aGk=\x07" \
          ", C1 \u009b2J and DEL \x7f; tab\tand\nlines stay."
SHOWN = ("Bold ^[[1mtext^[[0m, a title ^[]0;owned^G, a clipboard ^[]52;c;aGk=^G, C1 M-^[2J and "
         "DEL ^?; tab\tand\nlines stay.")


def test_control_sequences_on_a_terminal_are_shown(rulechat, service):
    service.script(Answer.reply(CONTROL))
    environment = rulechat.prepare(service)
    controller, terminal = pty.openpty()
    process = subprocess.Popen([str(rulechat.binary)], cwd=rulechat.workdir, env=environment,
                               stdin=subprocess.PIPE, stdout=terminal, stderr=subprocess.PIPE)
    os.close(terminal)
    process.stdin.write(b"hello\nexit\n")
    process.stdin.close()
    screen = bytearray()
    while True:
        try:
            data = os.read(controller, 65536)
        except OSError:  # EIO: the program ended and the terminal is gone
            break
        if not data:
            break
        screen += data
    os.close(controller)
    assert process.wait(timeout=30) == 0
    # The terminal turns each line feed into CR LF on output.
    assert bytes(screen).replace(b"\r\n", b"\n") == transcript(ai(SHOWN)), \
        "on a terminal an answer's control characters must be shown, not obeyed"
    assert service.requests[0].json()["messages"][-1]["content"] == "hello"


def test_control_sequences_on_a_pipe_stay_as_they_came(rulechat, service):
    service.script(Answer.reply(CONTROL), Answer.reply("Next."))
    outcome = rulechat.run(b"hello\nagain\nexit\n", service=service)
    assert (outcome.status, outcome.stdout) == (0, transcript(ai(CONTROL), ai("Next."))), \
        "an answer to a pipe must pass as it came, control characters and all"
    # The conversation keeps the answer as it came.
    assert service.requests[1].json()["messages"][2]["content"] == CONTROL
