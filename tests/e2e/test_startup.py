"""Start-up: reading config.json, choosing the key, and keys that cannot be sent."""

import re

import pytest

from conftest import DIRECTORY, UNSET
from expect import POST_PREFIX, ai, conversation, request_document, transcript
from stand_in import Answer


@pytest.mark.parametrize(
    "config, text",
    [
        (None, b"open config.json: no such file or directory"),
        (DIRECTORY, b"read config.json: is a directory"),
        (b"", b"unexpected end of JSON input"),
        ({"model": 4, "ruleset": "Chess"}, b'"model" holds a number where a string belongs'),
        (b"<html><body>Not here</body></html>\n",
         b"invalid character '<' looking for beginning of value"),
    ],
    ids=["missing", "directory", "empty", "number-for-model", "html"],
)
def test_config_failure_stops_before_the_prompt(rulechat, service, config, text):
    outcome = rulechat.run(b"How do I castle?\n", service=service, config=config)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        1, b"Error loading config file: " + text + b"\n", b"")
    assert service.proxy_connections == 0


@pytest.mark.parametrize("key", [UNSET, ""], ids=["unset", "empty"])
@pytest.mark.parametrize("config_key", ["absent", "", None], ids=["absent", "empty", "null"])
def test_no_key_anywhere(rulechat, service, key, config_key):
    config = {"model": "gpt-4o-mini", "ruleset": "Chess"}
    if config_key != "absent":
        config["apiKey"] = config_key
    outcome = rulechat.run(b"hello\n", service=service, config=config, key=key)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        1,
        b"Error: Neither config api Variable nor OPENAI_API_KEY environment variable is set.\n",
        b"",
    )
    assert service.proxy_connections == 0


@pytest.mark.parametrize(
    "env_key, config_key, sent",
    [
        ("sk-env", None, "sk-env"),
        ("sk-env", "sk-config", "sk-env"),
        ("", "sk-config", "sk-config"),
        (UNSET, "sk-config", "sk-config"),
        ("sk-a\tb", None, "sk-a\tb"),  # a tab is allowed in a field value
    ],
    ids=["environment", "environment-wins", "empty-environment", "unset-environment", "tab"],
)
def test_key_source(rulechat, service, env_key, config_key, sent):
    config = {"model": "gpt-4o-mini", "ruleset": "Chess"}
    if config_key is not None:
        config["apiKey"] = config_key
    outcome = rulechat.run(b"hello\nexit\n", service=service, config=config, key=env_key)
    assert outcome.status == 0 and outcome.stderr == b""
    assert [r.header("authorization") for r in service.requests] == ["Bearer " + sent]


@pytest.mark.parametrize(
    "config, model, instructions, ruleset",
    [
        ({"MODEL": "gpt-x", "Instructions": "Be brief.", "RuleSet": "Go", "APIKEY": "sk-c"},
         "gpt-x", "Be brief.", "Go"),
        ({"model": None, "instructions": None, "ruleset": None, "apiKey": None}, "", "", ""),
        ({"ruleset": "Catan"}, "", "", "Catan"),
        ({"model": "m", "ruleset": "Chess", "temperature": 0.2, "extra": {"nested": [1, [2]]},
          "instructions": "Hi"}, "m", "Hi", "Chess"),
        # Escaped text in the file: decoded, then written with the request's own escapes.
        ('{"model":"m","instructions":"Use <b> & \\"quotes\\"\\u2028","ruleset":'
         '"Go \\ud83c\\udfb2 \\ud800 caf\\u00e9"}',
         "m", 'Use <b> & "quotes"\u2028', "Go \U0001F3B2 \ufffd caf\u00e9"),
    ],
    ids=["any-letter-case", "nulls", "only-ruleset", "other-keys-ignored", "escapes"],
)
def test_config_fields_shape_the_request(rulechat, service, config, model, instructions,
                                         ruleset):
    service.script(Answer.reply("Sure."))
    outcome = rulechat.run(b"What now?\n", service=service, config=config)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (
        0, transcript(ai("Sure."), ended_by_exit=False), b"")
    expected = conversation(("user", "What now?"), instructions=instructions, ruleset=ruleset)
    assert [r.body for r in service.requests] == [request_document(expected, model=model)]


@pytest.mark.parametrize(
    "env_key, config_key",
    [("sk-a\nb", None), ("sk-a\rb", None), ("sk-a\x7fb", None), ("", "sk-a\x01b")],
    ids=["line-feed", "carriage-return", "delete", "config-control"],
)
def test_key_with_control_character_is_never_sent(rulechat, service, env_key, config_key):
    config = {"model": "gpt-4o-mini", "ruleset": "Chess"}
    if config_key is not None:
        config["apiKey"] = config_key
    outcome = rulechat.run(b"first\nsecond\n", service=service, config=config, key=env_key)
    assert outcome.status == 0 and outcome.stderr == b""
    assert service.proxy_connections == 0 and service.connections == 0

    pattern = re.escape(transcript(b"@", b"@", ended_by_exit=False)).replace(
        b"@", re.escape(POST_PREFIX) + b"([^\n]+)\n")
    found = re.fullmatch(pattern, outcome.stdout)
    assert found, outcome.stdout.decode(errors="replace")
    for cause in found.groups():
        assert b"Authorization" in cause
        assert b"sk-a" not in cause
