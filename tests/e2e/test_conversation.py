"""Conversations: request documents and header fields, answers of every shape, failed turns."""

import re

import pytest

from conftest import DIRECT, ROUTES, Outcome
from expect import (NO_RESPONSE, POST_PREFIX, ai, conversation, request_document, transcript)
from stand_in import Answer, StandIn

QUESTIONS = [b"How does castling work?", b"Can I castle out of check?", b"And en passant?"]
REPLIES = ["The king moves two squares toward a rook.", "No, never while in check.",
           "A pawn captures a pawn that just moved two squares."]


def three_turns(rulechat, service: StandIn, route: dict) -> Outcome:
    service.script(*(Answer.reply(text) for text in REPLIES))
    return rulechat.run(b"".join(q + b"\n" for q in QUESTIONS) + b"exit\n", service=service,
                        env=route)


@pytest.mark.parametrize("route", ROUTES)
def test_three_turns_carry_the_whole_conversation(rulechat, any_service, route):
    outcome = three_turns(rulechat, any_service, route)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(*(ai(r) for r in REPLIES)), b"")

    history = conversation()
    expected = []
    for question, reply in zip(QUESTIONS, REPLIES):
        history.append(("user", question))
        expected.append(request_document(history))
        history.append(("assistant", reply))
    assert [r.body for r in any_service.requests] == expected
    assert {(r.protocol, r.method, r.path) for r in any_service.requests} == {
        ("HTTP/2" if any_service.http2 else "HTTP/1.1", "POST", "/v1/chat/completions")}


@pytest.mark.parametrize("route", ROUTES)
def test_connection_is_reused_across_turns(rulechat, any_service, route):
    outcome = three_turns(rulechat, any_service, route)
    assert outcome.status == 0 and outcome.stderr == b""
    assert len({r.connection_id for r in any_service.requests}) == 1
    assert any_service.connections == 1
    assert (any_service.connect_targets, any_service.direct_connections) == (
        ([], 1) if route == DIRECT else (["api.openai.com:443"], 0))


def test_http1_header_block(rulechat, service_h1):
    service_h1.script(Answer.reply("Yes."))
    outcome = rulechat.run(b"May a pawn move backwards?\n", service=service_h1)
    assert outcome.status == 0 and outcome.stderr == b""
    (request,) = service_h1.requests
    names = [name for name, _ in request.headers]
    assert names == ["Host", "User-Agent", "Content-Length", "Authorization", "Content-Type",
                     "Accept-Encoding"]
    fields = dict(request.headers)
    assert fields["User-Agent"].startswith("rulechat/")
    assert fields == {
        "Host": "api.openai.com",
        "User-Agent": fields["User-Agent"],
        "Content-Length": str(len(request.body)),
        "Authorization": "Bearer sk-test-key",
        "Content-Type": "application/json",
        "Accept-Encoding": "gzip",
    }


def test_http2_header_fields(rulechat, service):
    service.script(Answer.reply("Yes."))
    outcome = rulechat.run(b"May a pawn move backwards?\n", service=service)
    assert outcome.status == 0 and outcome.stderr == b""
    (request,) = service.requests
    pseudo = [(k, v) for k, v in request.headers if k.startswith(":")]
    regular = [(k, v) for k, v in request.headers if not k.startswith(":")]
    assert request.headers[: len(pseudo)] == pseudo, "pseudo-header fields come first"
    assert pseudo == [(":authority", "api.openai.com"), (":method", "POST"),
                              (":path", "/v1/chat/completions"), (":scheme", "https")]
    fields = dict(regular)
    assert len(fields) == len(regular), "no field repeats"
    assert fields.get("user-agent", "").startswith("rulechat/")
    assert fields == {
        "authorization": "Bearer sk-test-key",
        "content-type": "application/json",
        "content-length": str(len(request.body)),
        "accept-encoding": "gzip",
        "user-agent": fields.get("user-agent"),
    }


TRICKY = 'Use <b> & "quotes" \\ \u2028 caf\u00e9 \U0001F600\n\x07'


@pytest.mark.parametrize(
    "message, printed, kept",
    [
        ({"role": "tool", "content": "From the rule book."}, "From the rule book.",
         ("tool", "From the rule book.")),
        ({"role": "", "content": "Nobody said this."}, "Nobody said this.",
         ("", "Nobody said this.")),
        ({"role": "Assistant", "content": ""}, "", ("Assistant", "")),
        ({"content": "No role here."}, "No role here.", ("", "No role here.")),
        (None, "", ("", "")),  # a choice without a message
        ({"role": "assistant", "content": TRICKY}, TRICKY, ("assistant", TRICKY)),
    ],
    ids=["tool-role", "empty-role", "empty-content", "no-role", "no-message", "escapes"],
)
def test_reply_is_printed_and_kept_as_given(rulechat, service, message, printed, kept):
    choice = {"index": 0, "finish_reason": "stop"}
    if message is not None:
        choice["message"] = message
    service.script(Answer(json={"id": "chatcmpl-1", "object": "chat.completion",
                                "choices": [choice]}),
                   Answer.reply("Second."))
    outcome = rulechat.run(b"one\ntwo\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai(printed), ai("Second."), ended_by_exit=False), b"")
    assert service.requests[1].body == request_document(
        conversation(("user", "one"), kept, ("user", "two")))


HTML = b"<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>\n"
BOTH = ("HTTP/2", "HTTP/1.1")

# Turns that give no reply: what the program prints for each (a regular expression), and over
# which protocols.
FAILED_TURNS = [
    ("401-error-object",
     Answer(status=401, json={"error": {"message": "Incorrect API key provided: sk-test***.",
                                        "type": "invalid_request_error", "param": None,
                                        "code": "invalid_api_key"}}),
     re.escape(NO_RESPONSE), BOTH),
    ("choices-null", Answer(json={"id": "chatcmpl-1", "choices": None}), re.escape(NO_RESPONSE),
     BOTH),
    ("choices-empty", Answer(json={"id": "chatcmpl-1", "choices": []}), re.escape(NO_RESPONSE),
     BOTH),
    ("choices-absent", Answer(json={"id": "chatcmpl-1"}), re.escape(NO_RESPONSE), BOTH),
    ("html-500", Answer(status=500, headers=[("Content-Type", "text/html")], body=HTML),
     re.escape(b"Error parsing JSON response: invalid character '<' looking for beginning of "
               b"value\n"), BOTH),
    ("empty-body", Answer(body=b""), re.escape(b"Error parsing JSON response: unexpected end of "
                                               b"JSON input\n"), BOTH),
    ("second-choice-number-content",
     Answer(json={"choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}},
                              {"index": 1, "message": {"role": "assistant", "content": 7}}]}),
     re.escape(b'Error parsing JSON response: "choices[1].message.content" holds a number where '
               b"a string belongs\n"), BOTH),
    ("truncated-document", Answer(body=b'{"choices":[{"message":{"role":"assistant","cont'),
     re.escape(b"Error parsing JSON response: unexpected end of JSON input\n"), BOTH),
    ("closed-mid-body", Answer.reply("This answer is cut short. " * 40, ending="cut"),
     rb"Error reading response: [^\n]+\n", BOTH),
    # The same, with the cut right behind the partial body: the header block still came first.
    ("closed-mid-body-at-once",
     Answer.reply("This answer is cut short. " * 40, ending="cut", pause=0),
     rb"Error reading response: [^\n]+\n", BOTH),
]


@pytest.mark.parametrize("answer, printed, protocol",
                         [pytest.param(a, p, protocol, id=f"{name}-{protocol}")
                          for name, a, p, protocols in FAILED_TURNS for protocol in protocols])
def test_failed_turn_keeps_the_question(rulechat, request, answer, printed, protocol):
    service = request.getfixturevalue("service" if protocol == "HTTP/2" else "service_h1")
    service.script(answer, Answer.reply("Back on track."))
    outcome = rulechat.run(b"first?\nsecond?\n", service=service)
    assert outcome.status == 0 and outcome.stderr == b""
    expected = re.escape(transcript(b"@", ai("Back on track."), ended_by_exit=False))
    assert re.fullmatch(expected.replace(b"@", printed, 1), outcome.stdout), \
        outcome.stdout.decode(errors="replace")
    assert [r.body for r in service.requests] == [
        request_document(conversation(("user", "first?"))),
        request_document(conversation(("user", "first?"), ("user", "second?"))),
    ]


@pytest.mark.parametrize(
    "environment",
    [{"HTTPS_PROXY": "http://127.0.0.1:{closed}"}, {"SSL_CERT_FILE": "{other_ca}"}],
    ids=["nothing-listening", "untrusted-certificate"],
)
def test_sending_failure(rulechat, service, tmp_path, environment):
    import socket

    import trustme

    other_ca = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other_ca))
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        closed = placeholder.getsockname()[1]
    env = {k: v.format(closed=closed, other_ca=other_ca) for k, v in environment.items()}

    outcome = rulechat.run(b"first?\nsecond?\n", service=service, env=env)
    assert outcome.status == 0 and outcome.stderr == b""
    line = re.escape(POST_PREFIX) + rb"[^\n]+\n"
    expected = re.escape(transcript(b"@", b"@", ended_by_exit=False)).replace(b"@", line)
    assert re.fullmatch(expected, outcome.stdout), outcome.stdout.decode(errors="replace")
    assert service.requests == []


REPLY_DOC = {"id": "chatcmpl-1", "object": "chat.completion",
             "choices": [{"index": 0, "message": {"role": "assistant", "content": "Unpacked."},
                          "finish_reason": "stop"}]}


@pytest.mark.parametrize("encoding", ["gzip", "GZip", "GZIP"])
def test_gzip_answer_is_unpacked(rulechat, any_service, encoding):
    any_service.script(Answer(json=REPLY_DOC, encoding=encoding))
    outcome = rulechat.run(b"Packed?\n", service=any_service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Unpacked."), ended_by_exit=False), b"")


# With the first byte of REPLY_DOC packed each way, as the failure shows it.
@pytest.mark.parametrize("encoding, first", [("br", b"\\x10"), ("deflate", b"x")])
def test_other_encodings_are_not_unpacked(rulechat, service, encoding, first):
    service.script(Answer(json=REPLY_DOC, encoding=encoding))
    outcome = rulechat.run(b"Packed?\n", service=service)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (0, transcript(
        b"Error parsing JSON response: invalid character '" + first
        + b"' looking for beginning of value\n", ended_by_exit=False), b"")


def test_large_answer_and_its_return_trip(rulechat, any_service):
    # About 24 MB of reply, which the second request then carries back.
    content = "".join(f"Rule {i}: a piece may not pass through another. " for i in range(500_000))
    any_service.script(Answer.reply(content), Answer.reply("Done."))
    outcome = rulechat.run(b"Tell me everything.\nThanks.\n", service=any_service, timeout=180)
    assert outcome.status == 0 and outcome.stderr == b""
    assert outcome.stdout == transcript(ai(content), ai("Done."), ended_by_exit=False)
    assert any_service.requests[1].body == request_document(conversation(
        ("user", "Tell me everything."), ("assistant", content), ("user", "Thanks.")))
