"""Faults at every stage of an exchange: connections reset or cut short, broken gzip, answers of
100 MB, answer text that is not clean UTF-8 or not well-formed JSON, a service that closes every
connection, a service that cannot be reached. A failed turn prints one line and nothing else, and
the next turn still carries the whole conversation, the failed turn's question included."""

import gzip
import json
import re
import select
import socket
import threading
import time

import pytest

from expect import POST_PREFIX, ai, conversation, request_document, transcript
from stand_in import Answer, completion_document

READING = rb"Error reading response: [^\n]+\n"
SENDING = re.escape(POST_PREFIX) + rb"[^\n]+\n"


def decoding(text: bytes) -> bytes:
    return re.escape(b"Error parsing JSON response: " + text + b"\n")


def reading(text: bytes) -> bytes:
    return re.escape(b"Error reading response: " + text + b"\n")


# Three turns: an answer, the fault, an answer. The history the requests must carry.
DOCS = [
    request_document(conversation(("user", "first?"))),
    request_document(conversation(("user", "first?"), ("assistant", "One."), ("user", "second?"))),
    request_document(conversation(("user", "first?"), ("assistant", "One."), ("user", "second?"),
                                  ("user", "third?"))),
]


def fault_in_the_middle(rulechat, service, fault: Answer, printed: bytes) -> None:
    """Runs three turns with `fault` answering the second, on the connection the first one
    left open, and checks the second printed one line matching `printed` and nothing else, and
    that each turn was sent once, the third with the whole history."""
    service.script(Answer.reply("One."), fault, Answer.reply("Three."))
    outcome = rulechat.run(b"first?\nsecond?\nthird?\n", service=service)
    assert outcome.status == 0 and outcome.stderr == b""
    expected = re.escape(transcript(ai("One."), b"@", ai("Three."), ended_by_exit=False))
    assert re.fullmatch(expected.replace(b"@", printed, 1), outcome.stdout), \
        outcome.stdout.decode(errors="replace")
    assert [r.body for r in service.requests] == DOCS


# Enough text that half of it, packed or not, spans many reads.
LONG = " ".join(f"Rule {i * 7919 % 100003}: a piece may not pass through another."
                for i in range(4000))

TRANSPORT_FAULTS = [
    ("reset-before-head", Answer(ending="reset"), SENDING),
    # The status line and part of the fields, then the close: no answer's head came back.
    ("closed-in-the-head", Answer.reply("Never shown.", ending="cut-head"), SENDING),
    ("reset-mid-body", Answer.reply(LONG, ending="reset-body"), READING),
    ("reset-mid-gzip", Answer.reply(LONG, ending="reset-body", gzip=True), READING),
    ("closed-mid-gzip", Answer.reply(LONG, ending="cut", gzip=True), READING),
    # Over HTTP/2 the stream ends normally, short of its Content-Length.
    ("ended-short-of-content-length", Answer.reply(LONG, ending="end-early"), READING),
]


@pytest.mark.parametrize("fault, printed", [(f, p) for _, f, p in TRANSPORT_FAULTS],
                         ids=[name for name, _, _ in TRANSPORT_FAULTS])
def test_broken_exchange(rulechat, any_service, fault, printed):
    fault_in_the_middle(rulechat, any_service, fault, printed)


# Over HTTP/1.1, a body without a length runs to the close. A close without TLS close_notify may
# be anyone's on the way, mid-document; one after close_notify, or after a body whose length says
# where it ends, is not.
def test_body_cut_by_a_close_without_close_notify(rulechat, service_h1):
    fault_in_the_middle(
        rulechat, service_h1, Answer.reply(LONG, length=False, ending="cut"),
        reading(b"the connection closed without a TLS close_notify, so the body may be cut short"))


@pytest.mark.parametrize("first", [Answer.reply("One.", length=False, ending="close-notify"),
                                   Answer.reply("One.", ending="close")],
                         ids=["until-close-notify", "length-then-bare-close"])
def test_body_whose_end_is_sure(rulechat, service_h1, first):
    service_h1.script(first, Answer.reply("Two."))
    session = rulechat.start(service=service_h1)
    assert session.ask(b"first?") == ai("One.")
    service_h1.wait_closed(service_h1.requests[-1].connection_id)
    time.sleep(0.2)  # for the proxy to pass the end on
    assert session.ask(b"second?") == ai("Two.")
    outcome = session.finish()
    assert (outcome.status, outcome.stderr) == (0, b"")
    assert [r.body for r in service_h1.requests] == DOCS[:2]


def test_early_answer_then_reset_leaves_no_connection_to_reuse(rulechat, service_h1):
    # The second request carries a long answer: while it goes out, through the proxy and the
    # socket buffers that take it all in, the service answers after its head alone, reads the
    # rest and resets the connection a moment later. The third turn must not go on it.
    service_h1.script(Answer.reply(LONG * 20), Answer.reply("Early.", ending="early-answer-reset"),
                      Answer.reply("Three."))
    outcome = rulechat.run(b"first?\nsecond?\nthird?\n", service=service_h1)
    assert outcome.status == 0 and outcome.stderr == b""
    assert outcome.stdout == transcript(ai(LONG * 20), ai("Early."), ai("Three."),
                                        ended_by_exit=False)
    history = conversation(("user", "first?"), ("assistant", LONG * 20), ("user", "second?"),
                           ("assistant", "Early."), ("user", "third?"))
    assert [r.body for r in service_h1.requests] == [
        request_document(history[:2]), b"", request_document(history)]
    assert len({r.connection_id for r in service_h1.requests}) == 2


PACKED = gzip.compress(json.dumps(completion_document(
    [{"role": "assistant", "content": "Never shown."}], "gpt-4o-mini")).encode(), mtime=0)


def flip(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1 :]


def labelled_gzip(body: bytes) -> Answer:
    return Answer(body=body, headers=[("Content-Type", "application/json"),
                                      ("Content-Encoding", "gzip")])


def deep(levels: int, kind: str = "arrays") -> bytes:
    """A well-formed answer whose ignored member "x" makes it `levels` containers deep."""
    inner = levels - 1  # the document's own object is the first level
    if kind == "arrays":
        nest = b"[" * inner + b"0" + b"]" * inner
    else:
        nest = b'{"a":' * inner + b"null" + b"}" * inner
    return (b'{"choices":[{"message":{"role":"assistant","content":"Deep."}}],"x":' + nest
            + b"}")


def reply_holding(raw_content: bytes) -> bytes:
    return (b'{"choices":[{"index":0,"message":{"role":"assistant","content":"' + raw_content
            + b'"}}]}')


ANSWER_FAULTS = [
    ("labelled-gzip-but-plain", labelled_gzip(b'{"choices":[]}'),
     reading(b"gzip: incorrect header check")),
    ("gzip-bad-checksum", labelled_gzip(flip(PACKED, len(PACKED) - 8)),
     reading(b"gzip: incorrect data check")),
    ("gzip-bad-length", labelled_gzip(flip(PACKED, len(PACKED) - 1)),
     reading(b"gzip: incorrect length check")),
    ("gzip-broken-deflate", labelled_gzip(PACKED[:10] + b"\xff" * 32),
     reading(b"gzip: invalid block type")),
    # Whole as far as Content-Length goes, but the gzip stream stops inside its member.
    ("gzip-unfinished", labelled_gzip(PACKED[:-5]), reading(b"gzip: unexpected end of data")),
    ("gzip-trailing-garbage", labelled_gzip(PACKED + b"<html>oops</html>"),
     reading(b"gzip: incorrect header check")),
    ("nesting-10001-arrays", Answer(body=deep(10001)),
     decoding(b"nesting deeper than 10000 levels")),
    ("nesting-10001-objects", Answer(body=deep(10001, "objects")),
     decoding(b"nesting deeper than 10000 levels")),
    ("nesting-ten-million", Answer(body=b"[" * 10_000_000),
     decoding(b"nesting deeper than 10000 levels")),
    ("raw-nul", Answer(body=reply_holding(b"a\x00b")),
     decoding(b"invalid character '\\x00' in string literal")),
    ("raw-x01", Answer(body=reply_holding(b"a\x01b")),
     decoding(b"invalid character '\\x01' in string literal")),
    ("raw-x1f", Answer(body=reply_holding(b"a\x1fb")),
     decoding(b"invalid character '\\x1f' in string literal")),
    ("raw-tab", Answer(body=reply_holding(b"a\tb")),
     decoding(b"invalid character '\\t' in string literal")),
    ("raw-line-feed", Answer(body=reply_holding(b"line one\nline two")),
     decoding(b"invalid character '\\n' in string literal")),
]


@pytest.mark.parametrize("fault, printed", [(f, p) for _, f, p in ANSWER_FAULTS],
                         ids=[name for name, _, _ in ANSWER_FAULTS])
def test_broken_answer(rulechat, service, fault, printed):
    fault_in_the_middle(rulechat, service, fault, printed)


# Answers the program must take, with what it prints and keeps. Every byte that is not part of
# well-formed UTF-8, and every lone surrogate escape, becomes U+FFFD.
ODD_ANSWERS = [
    ("invalid-utf-8",
     b"caf\xe9 | \xff\xfe | cut \xe2\x82 short | \xed\xa0\x80 | \xc0\xaf | \xf4\x90\x80\x80 | "
     b"\xe2\x82\xac ok",
     "caf\ufffd | \ufffd\ufffd | cut \ufffd\ufffd short | \ufffd\ufffd\ufffd | \ufffd\ufffd | "
     "\ufffd\ufffd\ufffd\ufffd | \u20ac ok"),
    ("lone-surrogates",
     rb"\ud800 | \udc00 | \ud800x | \ud800\u0041 | \ud800\ud800\udc00 | \udc00\ud800 | "
     rb"\ud83d\ude00",
     "\ufffd | \ufffd | \ufffdx | \ufffdA | \ufffd\U00010000 | \ufffd\ufffd | \U0001F600"),
    ("escaped-nul", rb"before\u0000after", "before\x00after"),
]


@pytest.mark.parametrize("raw, text", [(r, t) for _, r, t in ODD_ANSWERS],
                         ids=[name for name, _, _ in ODD_ANSWERS])
def test_answer_text_is_repaired_and_carried_back(rulechat, service, raw, text):
    service.script(Answer(body=reply_holding(raw)), Answer.reply("Two."))
    outcome = rulechat.run(b"one\ntwo\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai(text), ai("Two."), ended_by_exit=False), b"")
    second = service.requests[1].body
    second.decode("utf-8")  # well-formed, whatever the answer held
    assert second == request_document(
        conversation(("user", "one"), ("assistant", text), ("user", "two")))


@pytest.mark.parametrize("body", [deep(10000), deep(10000, "objects")],
                         ids=["arrays", "objects"])
def test_nesting_of_10000_levels_is_read(rulechat, service, body):
    service.script(Answer(body=body), Answer.reply("Two."))
    outcome = rulechat.run(b"one\ntwo\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Deep."), ai("Two."), ended_by_exit=False), b"")
    assert service.requests[1].body == request_document(
        conversation(("user", "one"), ("assistant", "Deep."), ("user", "two")))


# ------------------------------------------------------------------------------------------------
# Answers of 100 MB

HUNDRED_MB = 100_000_000
UNIT = "Rule: a piece may not pass through another. "
# The most the program may hold at its peak per byte of a huge answer: it keeps the body, the
# text, the printed line and the next request in turn; under AddressSanitizer, whose quarantine
# holds freed blocks for a while, this comes to about six.
PEAK_PER_BYTE = 10


def test_answer_of_100_mb_is_printed_whole_and_carried_back(rulechat, any_service):
    content = UNIT * (HUNDRED_MB // len(UNIT))
    any_service.script(Answer.reply(content), Answer.reply("Done."))
    session = rulechat.start(service=any_service, timeout=120)
    started = time.monotonic()
    printed = session.ask(b"Tell me everything.")
    expected = ai(content)
    assert len(printed) == len(expected) and printed == expected
    del printed, expected
    assert session.ask(b"Thanks.") == ai("Done.")
    peak = session.peak_memory()
    outcome = session.finish()
    elapsed = time.monotonic() - started
    assert outcome.status == 0 and outcome.stderr == b""
    assert peak < PEAK_PER_BYTE * len(content), f"peak resident set {peak} bytes"
    assert elapsed < 60, f"{elapsed:.1f} s"

    second = any_service.requests[1].body
    # Built around a stand-in for the content: escaping 100 MB in Python takes too long.
    around = request_document(conversation(("user", "Tell me everything."), ("assistant", "@"),
                                           ("user", "Thanks.")))
    assert len(second) == len(around) - 1 + len(content)
    assert second == around.replace(b'"@"', b'"' + content.encode() + b'"', 1)


def test_unparsable_answer_of_100_mb(rulechat, service):
    # Well-formed up to its end, where the content's string is still open.
    body = reply_holding(b"x" * HUNDRED_MB)[: -len('"}}]}')]
    service.script(Answer(body=body), Answer.reply("Two."))
    outcome = rulechat.run(b"one\ntwo\n", service=service, timeout=120)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(b"Error parsing JSON response: unexpected end of JSON input\n", ai("Two."),
                      ended_by_exit=False), b"")
    assert service.requests[1].body == request_document(
        conversation(("user", "one"), ("user", "two")))


# ------------------------------------------------------------------------------------------------
# Connections


@pytest.mark.parametrize("ending", ["close", "close-notify"])
def test_every_connection_closed_after_one_answer(rulechat, any_service, ending):
    # close-notify: a TLS close_notify over HTTP/1.1, a GOAWAY over HTTP/2.
    any_service.close_after_each = ending
    replies = ["One.", "Two.", "Three."]
    any_service.script(*(Answer.reply(r) for r in replies))
    session = rulechat.start(service=any_service)
    history = conversation()
    expected = []
    for i, reply in enumerate(replies):
        question = f"question {i}?"
        assert session.ask(question.encode()) == ai(reply)
        history.append(("user", question))
        expected.append(request_document(history))
        history.append(("assistant", reply))
        any_service.wait_closed(any_service.requests[-1].connection_id)
        time.sleep(0.2)  # for the proxy to pass the end on
    outcome = session.finish()
    assert (outcome.status, outcome.stderr) == (0, b"")
    assert [r.body for r in any_service.requests] == expected
    assert len({r.connection_id for r in any_service.requests}) == len(replies)
    assert any_service.connections == len(replies)


class LateProxy:
    """A loopback port that refuses connections until opened, and then passes each one on to
    the stand-in's proxy."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))  # bound but not listening: connecting is refused
        self.port = self.sock.getsockname()[1]
        self._stop_r, self._stop_w = socket.socketpair()
        self._threads = []

    def open(self) -> None:
        self.sock.listen(8)
        self._spawn(self._accept)

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while True:
            ready, _, _ = select.select([self.sock, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            client, _ = self.sock.accept()
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            self._spawn(self._relay, client, upstream)

    def _relay(self, client: socket.socket, upstream: socket.socket) -> None:
        with client, upstream:
            other = {client: upstream, upstream: client}
            while True:
                ready, _, _ = select.select([client, upstream, self._stop_r], [], [])
                if self._stop_r in ready:
                    return
                for source in ready:
                    try:
                        data = source.recv(65536)
                        if not data:
                            return
                        other[source].sendall(data)
                    except OSError:
                        return

    def close(self) -> None:
        self._stop_w.send(b"x")
        for thread in self._threads:
            thread.join(timeout=10)
        self.sock.close()
        self._stop_r.close()
        self._stop_w.close()


@pytest.fixture
def late_proxy(service):
    proxy = LateProxy(service.proxy_port)
    yield proxy
    proxy.close()


def test_unreachable_service_then_reachable(rulechat, service, late_proxy):
    service.script(Answer.reply("Two."))
    session = rulechat.start(service=service,
                             env={"HTTPS_PROXY": f"http://127.0.0.1:{late_proxy.port}"})
    assert re.fullmatch(SENDING, session.ask(b"first?")), session.stdout
    late_proxy.open()
    assert session.ask(b"second?") == ai("Two.")
    outcome = session.finish()
    assert (outcome.status, outcome.stderr) == (0, b"")
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", "first?"), ("user", "second?")))]
