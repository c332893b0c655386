"""What the tests expect rulechat to print and send, built independently of the program."""

PROMPT = b"Enter your prompt (or type 'exit' to quit): "
GOODBYE = b"Goodbye!\n"
NO_RESPONSE = b"No response from AI.\n"
POST_PREFIX = b'Error making request: Post "https://api.openai.com/v1/chat/completions": '
TOO_LONG = b"Error reading input: the line is longer than 65535 bytes and was not sent.\n"

INSTRUCTIONS = "You answer questions about board game rules."
MODEL = "gpt-4o-mini"
RULESET = "Chess"
CONFIG = {"model": MODEL, "instructions": INSTRUCTIONS, "ruleset": RULESET}

_SHORT_ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n",
                  0x0C: b"\\f", 0x0D: b"\\r"}


def _utf8_length(lead: int) -> int:
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


def json_string(value) -> bytes:
    """A JSON string literal with the program's escapes; `value` is text or raw bytes."""
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    out = bytearray(b'"')
    i = 0
    while i < len(data):
        byte = data[i]
        if byte < 0x80:
            if byte in _SHORT_ESCAPES:
                out += _SHORT_ESCAPES[byte]
            elif byte < 0x20 or byte in b"<>&":
                out += b"\\u%04x" % byte
            else:
                out.append(byte)
            i += 1
            continue
        size = _utf8_length(byte)
        sequence = data[i : i + size]
        try:
            # The strict decoder refuses overlong forms, surrogates and values past U+10FFFF.
            char = sequence.decode("utf-8") if size and len(sequence) == size else None
        except UnicodeDecodeError:
            char = None
        if char is None:
            out += b"\\ufffd"
            i += 1
        elif char in "\u2028\u2029":
            out += b"\\u%04x" % ord(char)
            i += size
        else:
            out += sequence
            i += size
    out += b'"'
    return bytes(out)


def system_content(instructions=INSTRUCTIONS, ruleset=RULESET) -> str:
    return (
        f"{instructions} Only include information relevant for {ruleset}. "
        "Do not include information from other rulesets."
    )


def request_document(messages, model=MODEL) -> bytes:
    """The compact request body for `messages`, a list of (role, content) pairs."""
    parts = [b'{"role":' + json_string(role) + b',"content":' + json_string(content) + b"}"
             for role, content in messages]
    return b'{"model":' + json_string(model) + b',"messages":[' + b",".join(parts) + b"]}"


def conversation(*turns, instructions=INSTRUCTIONS, ruleset=RULESET):
    """The history after `turns`: ("user", text) and ("assistant", text) pairs, system first."""
    return [("system", system_content(instructions, ruleset))] + list(turns)


def ai(content) -> bytes:
    data = content.encode("utf-8") if isinstance(content, str) else content
    return b"AI Response: " + data + b"\n"


def transcript(*outputs, ended_by_exit=True) -> bytes:
    """Standard output of a run: a prompt before each line's output, then the farewell."""
    body = b"".join(PROMPT + out for out in outputs)
    return body + PROMPT + (GOODBYE if ended_by_exit else b"\n" + GOODBYE)
