"""Reading the questions: exit, end of input, line ends, escapes in the request, the line limit."""

import pytest

from expect import TOO_LONG, ai, conversation, request_document, transcript
from stand_in import Answer


@pytest.mark.parametrize(
    "stdin",
    [b"exit\n", b"exit\r\n", b"exit", b"exit\nHow do I castle?\n"],
    ids=["lf", "crlf", "final-line", "rest-unread"],
)
def test_exit(rulechat, service, stdin):
    outcome = rulechat.run(stdin, service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (0, transcript(), b""), \
        "the line \"exit\" must end the conversation"
    assert service.proxy_connections == 0


@pytest.mark.parametrize(
    "line, sent",
    [
        (b"Exit\n", "Exit"),
        (b" exit\n", " exit"),
        (b"exit \n", "exit "),
        (b"exit\r\r\n", "exit\r"),
        (b"\n", ""),
        (b"\r\n", ""),
        (b"two\rparts\r\n", "two\rparts"),
    ],
    ids=["capital", "leading-space", "trailing-space", "two-cr", "empty", "empty-crlf",
         "inner-cr"],
)
def test_line_is_sent_as_question(rulechat, service, line, sent):
    service.script(Answer.reply("Noted."))
    outcome = rulechat.run(line + b"exit\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Noted.")), b""), f"{line!r} is a question: only \"exit\" ends the talk"
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", sent)))]


@pytest.mark.parametrize(
    "stdin, questions",
    [(b"", []), (b"one\n", ["one"]), (b"one\ntwo", ["one", "two"])],
    ids=["nothing", "after-a-line", "final-line-without-lf"],
)
def test_end_of_input_says_goodbye(rulechat, service, stdin, questions):
    service.script(*(Answer.reply(f"Reply {i}.") for i in range(len(questions))))
    outcome = rulechat.run(stdin, service=service)
    replies = [ai(f"Reply {i}.") for i in range(len(questions))]
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(*replies, ended_by_exit=False), b"")
    assert [r.json()["messages"][-1]["content"] for r in service.requests] == questions


@pytest.mark.parametrize(
    "line",
    [
        b"Is <queen> & <king> a pair?",
        bytes(b for b in range(0x20) if b != 0x0A) + b"\x7f",
        b'quote " backslash \\ slash / tab\t',
        "caf\u00e9 \u20ac \U0001F600 \u2028 \u2029 \u00a0".encode(),
        b"lone \xff, cut \xc3, surrogate \xed\xa0\x80, overlong \xc0\xaf, past \xf4\x90\x80\x80",
    ],
    ids=["html-characters", "control-bytes", "quote-backslash-slash", "utf-8", "invalid-utf-8"],
)
def test_question_escapes(rulechat, service, line):
    service.script(Answer.reply("Noted."))
    outcome = rulechat.run(line + b"\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Noted."), ended_by_exit=False), b"")
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", line)))]


LIMIT = 65535


@pytest.mark.parametrize(
    "stdin, sent, refused",
    [
        (b"a" * LIMIT + b"\nnext\n", [b"a" * LIMIT, b"next"], False),
        (b"b" * (LIMIT + 1) + b"\nnext\n", [b"next"], True),
        (b"c" * 300_000 + b"\nnext\n", [b"next"], True),
        (b"d" * LIMIT, [b"d" * LIMIT], False),
        (b"e" * (LIMIT + 1), [], True),
    ],
    ids=["longest-sent", "one-byte-over", "far-over", "final-line-longest", "final-line-over"],
)
def test_line_length_limit(rulechat, service, stdin, sent, refused):
    service.script(*(Answer.reply(f"Reply {i}.") for i in range(len(sent))))
    outcome = rulechat.run(stdin, service=service)
    outputs = ([TOO_LONG] if refused else []) + [ai(f"Reply {i}.") for i in range(len(sent))]
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(*outputs, ended_by_exit=False), b"")

    history = conversation()
    expected = []
    for i, question in enumerate(sent):
        history.append(("user", question))
        expected.append(request_document(history))
        history.append(("assistant", f"Reply {i}."))
    assert [r.body for r in service.requests] == expected
