"""Standard input that is hostile or odd: binary lines, a 10 MB line, input that is empty,
missing or unreadable, a writer that sends a byte at a time, a descriptor left non-blocking; and
standard output left non-blocking."""

import os
import subprocess
import time

import pytest

from conftest import CLOSED
from expect import GOODBYE, PROMPT, TOO_LONG, ai, conversation, request_document, transcript
from stand_in import Answer

ALL_BYTES_BUT_LF = bytes(b for b in range(256) if b != 0x0A)


@pytest.mark.parametrize(
    "line",
    [ALL_BYTES_BUT_LF, b"exit\x00", b"\x00exit", b"\x00"],
    ids=["every-byte", "exit-then-nul", "nul-then-exit", "nul-alone"],
)
def test_binary_line_is_sent_as_it_is(rulechat, service, line):
    # None of these is "exit": each goes out as a question, NUL as \u0000 and every byte that
    # is not part of well-formed UTF-8 as \ufffd.
    service.script(Answer.reply("Noted."))
    outcome = rulechat.run(line + b"\nexit\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (0, transcript(ai("Noted.")), b"")
    assert [r.body for r in service.requests] == [request_document(conversation(("user", line)))]


@pytest.mark.parametrize("ending", [b"\nnext\n", b""], ids=["then-a-line", "final-line"])
def test_ten_megabyte_line_is_refused_quickly(rulechat, service, ending):
    sent = [b"next"] if ending else []
    service.script(*(Answer.reply("Noted.") for _ in sent))
    started = time.monotonic()
    outcome = rulechat.run(b"q" * 10_000_000 + ending, service=service)
    elapsed = time.monotonic() - started
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(TOO_LONG, *(ai("Noted.") for _ in sent), ended_by_exit=False), b"")
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", q))) for q in sent]
    assert elapsed < 10, f"{elapsed:.1f} s"


@pytest.fixture
def directory_fd(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    yield fd
    os.close(fd)


@pytest.mark.parametrize("kind", ["dev-null", "closed", "directory"])
def test_input_with_nothing_to_read(rulechat, service, kind, request):
    stdin = {"dev-null": subprocess.DEVNULL, "closed": CLOSED}.get(kind)
    if kind == "directory":  # every read fails with EISDIR
        stdin = request.getfixturevalue("directory_fd")
    outcome = rulechat.run(stdin, service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (0, PROMPT + b"\n" + GOODBYE, b"")
    assert service.proxy_connections == 0


# (what is written, bytes per write, seconds between writes, the question sent or None when
# the line is refused)
SLOW_WRITES = [
    ("byte-by-byte", b"How do I castle?\n", 1, 0.02, b"How do I castle?"),
    ("cr-and-lf-apart", b"How do I castle?\r\n", 17, 0.1, b"How do I castle?"),
    ("longest-line-in-pieces", b"a" * 65535 + b"\n", 997, 0.001, b"a" * 65535),
    ("over-long-line-in-pieces", b"b" * 65536 + b"\n", 997, 0.001, None),
]


@pytest.mark.parametrize("data, piece, pause, sent", [case[1:] for case in SLOW_WRITES],
                         ids=[case[0] for case in SLOW_WRITES])
def test_slow_writer(rulechat, service, data, piece, pause, sent):
    replies = ["One."] if sent is None else ["One.", "Two."]
    service.script(*(Answer.reply(reply) for reply in replies))
    session = rulechat.start(service=service)
    first = TOO_LONG if sent is None else ai("One.")
    assert session.ask(data, end=b"", piece=piece, pause=pause) == first
    # Then a last line without a line feed, the end of input coming a while after it.
    session.write(b"and then")
    time.sleep(0.3)
    outcome = session.finish()
    history = conversation() if sent is None else conversation(("user", sent),
                                                               ("assistant", "One."))
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(first, ai(replies[-1]), ended_by_exit=False), b"")
    assert len(service.requests) == len(history) // 2 + 1
    assert service.requests[-1].body == request_document(history + [("user", "and then")])


def test_input_left_non_blocking_by_the_parent(rulechat, service):
    # Nothing to read yet is not the end of the input: the program waits for the writer.
    service.script(Answer.reply("One."))
    session = rulechat.start(service=service, nonblocking_input=True)
    time.sleep(0.3)
    assert session.ask(b"How do I castle?", piece=1, pause=0.02) == ai("One.")
    outcome = session.finish()
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("One."), ended_by_exit=False), b"")
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", "How do I castle?")))]


def test_output_left_non_blocking_by_the_parent(rulechat, service, tmp_path):
    # A full pipe is not a failure to write: the program waits for the reader and loses nothing.
    answer = "Castle on either side, if neither piece has moved. " * 40_000  # 2 MB, > a pipe
    service.script(Answer.reply(answer))
    questions = tmp_path / "questions"
    questions.write_bytes(b"How do I castle?\n")
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with open(questions, "rb") as stdin:
        process = subprocess.Popen([str(rulechat.binary)], stdin=stdin, stdout=write_end,
                                   stderr=subprocess.PIPE, cwd=rulechat.workdir,
                                   env=rulechat.prepare(service))
    os.close(write_end)
    time.sleep(0.5)  # the pipe fills while nobody reads
    with os.fdopen(read_end, "rb") as output:
        printed = output.read()
    assert process.wait(timeout=60) == 0
    assert process.stderr.read() == b""
    process.stderr.close()
    assert printed == transcript(ai(answer), ended_by_exit=False)
