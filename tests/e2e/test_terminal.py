"""Typing at a terminal: the line editor's keys, pastes, history, Ctrl-D and Ctrl-C, through a
pseudo-terminal whose screen pyte renders; the same bytes through a pipe give the same questions.
"""

import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import time

import pyte
import pytest

from expect import PROMPT, TOO_LONG, conversation, request_document
from stand_in import Answer

COLUMNS, ROWS = 200, 50
LEFT, RIGHT, UP, DOWN = b"\x1b[D", b"\x1b[C", b"\x1b[A", b"\x1b[B"
HOME, END, DELETE = b"\x1b[1~", b"\x1b[4~", b"\x1b[3~"
XTERM_HOME, XTERM_END = b"\x1b[H", b"\x1b[F"
BACKSPACE = b"\x7f"
CTRL = {key: bytes([ord(key) - 0x60]) for key in "abdefkuw"}
ENTER = b"\r"
UTF8 = {"LANG": "C.UTF-8", "TERM": "xterm-256color"}


class Terminal:
    """The program on a pseudo-terminal of its own: its controlling terminal, so that Ctrl-C
    raises SIGINT in it, with stderr on a pipe of its own."""

    def __init__(self, rulechat, service, env, timeout=30):
        environment = rulechat.prepare(service, env=env)
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.settings = termios.tcgetattr(slave)
        self.process = subprocess.Popen(
            [str(rulechat.binary)], stdin=slave, stdout=slave, stderr=subprocess.PIPE,
            cwd=rulechat.workdir, env=environment, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.slave = slave
        os.set_blocking(self.master, False)
        self.output = bytearray()
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.timeout = timeout

    def _pump(self, data=b"", until=None):
        """Writes `data` while reading the output, then reads until `until()` holds."""
        deadline = time.monotonic() + self.timeout
        while data or (until and not until()):
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"the terminal waited in vain; screen:\n{self.text()}")
            readable, writable, _ = select.select([self.master], [self.master] if data else [],
                                                  [], left)
            if readable:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # EIO: the program has closed the terminal
                    chunk = b""
                if not chunk and until:
                    if until():
                        return
                    pytest.fail(f"the program ended; screen:\n{self.text()}")
                self.output += chunk
                self.stream.feed(chunk)
            if writable:
                data = data[os.write(self.master, data[:4096]):]

    def prompts(self) -> int:
        return self.output.count(PROMPT)

    def type(self, keys: bytes, prompts=None):
        """Sends `keys`, then waits for the prompt to have been shown `prompts` times."""
        self._pump(keys, until=(lambda: self.prompts() >= prompts) if prompts else None)

    def wait_for_prompt(self, count=1):
        self._pump(until=lambda: self.prompts() >= count)

    def settle(self, quiet=0.3):
        """Reads until the output has been quiet for `quiet` seconds."""
        while select.select([self.master], [], [], quiet)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk
            self.stream.feed(chunk)

    def text(self) -> str:
        return "\n".join(line.rstrip() for line in self.screen.display).rstrip()

    def prompt_line(self) -> str:
        """The last screen line that shows the prompt, from the prompt on."""
        shown = [line.rstrip() for line in self.screen.display if PROMPT.decode() in line]
        return shown[-1][len(PROMPT):] if shown else None

    def wait(self, seconds):
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the program did not end within {seconds} s; screen:\n{self.text()}")
        self.settle(0.1)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(rulechat, service):
    opened = []

    def start(env=UTF8):
        opened.append(Terminal(rulechat, service, env))
        opened[-1].wait_for_prompt()
        return opened[-1]

    yield start
    for each in opened:
        each.close()


def questions(service):
    return [r.json()["messages"][-1]["content"].encode() for r in service.requests]


E_ACUTE, NI, HON, GO = "é".encode(), "日".encode(), "本".encode(), "語".encode()
SIXTY_FIVE_K = E_ACUTE * 32767 + b"a"  # 65,535 bytes, as long as a line may be

# Keystrokes, the questions they send, the prompt line the screen shows before Enter (None: not
# checked) and whether a pipe given the same bytes, carriage returns as line feeds, sends the
# same questions (keys that edit are bytes of their own on a pipe).
KEYSTROKES = [
    ("typing", b"How do I castle?", [b"How do I castle?"], "How do I castle?", True),
    ("tab", b"a\tb", [b"a\tb"], "a   b", True),  # to the next tab stop
    ("ctrl-l", b"abc\x0cd", [b"abcd"], "abcd", False),
    ("left-right", b"abc" + LEFT + LEFT + b"X" + RIGHT + b"Y", [b"aXbYc"], "aXbYc", False),
    ("home-end", b"middle" + HOME + b"S" + END + b"E", [b"SmiddleE"], "SmiddleE", False),
    ("xterm-home-end", b"middle" + XTERM_HOME + b"S" + XTERM_END + b"E", [b"SmiddleE"],
     "SmiddleE", False),
    ("ctrl-a-e-b-f", b"bc" + CTRL["a"] + b"a" + CTRL["e"] + b"d" + CTRL["b"] * 2 + b"X"
     + CTRL["f"] + b"Y", [b"abXcYd"], "abXcYd", False),
    ("backspace-delete", b"abcd" + BACKSPACE + LEFT * 2 + DELETE, [b"ac"], "ac", False),
    ("ctrl-w", b"garbage words" + CTRL["w"] + b"fresh", [b"garbage fresh"], "garbage fresh",
     False),
    ("ctrl-u", b"abc def" + LEFT * 3 + CTRL["u"], [b"def"], "def", False),
    ("ctrl-k", b"abc def" + CTRL["a"] + RIGHT * 3 + CTRL["k"] + b"X", [b"abcX"], "abcX", False),
    ("e-acute", b"caf" + E_ACUTE * 2 + BACKSPACE + LEFT + b"X" + DELETE + b"!",
     [b"cafX!"], "cafX!", False),
    ("e-acute-words", b"d\xc3\xa9j\xc3\xa0 vu" + CTRL["w"] + LEFT * 2 + CTRL["k"] + b"!",
     ["déj!".encode()], "déj!", False),
    ("wide-backspace", NI + HON + BACKSPACE + b"X", [NI + b"X"], "日X", False),
    ("wide-left-delete", NI + HON + GO + HOME + RIGHT + DELETE + b"|", [NI + b"|" + GO],
     "日|語", False),
    ("wide-ctrl-u", b"garbage " + NI + HON + GO + CTRL["u"] + b"fresh", [b"fresh"], "fresh",
     False),
    ("wide-ctrl-w", b"ask " + NI + HON + CTRL["w"] + b"X", [b"ask X"], "ask X", False),
    ("wide-ctrl-b-k", NI + HON + GO + CTRL["b"] * 2 + CTRL["k"] + b"!", [NI + b"!"], "日!",
     False),
    ("up-at-empty-prompt", UP + DOWN + b"q", [b"q"], "q", False),
    ("three-thousand-e-acute", E_ACUTE * 3000, [E_ACUTE * 3000], None, True),
    ("paste-10000", bytes(range(0x21, 0x7F)) * 106 + b"abcd", [bytes(range(0x21, 0x7F)) * 106
                                                                + b"abcd"], None, True),
    ("paste-65535", SIXTY_FIVE_K, [SIXTY_FIVE_K], None, True),
    ("paste-70000", b"y" * 70000, [], None, True),
    ("invalid-utf-8", b"lone \xff, cut \xc3, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80",
     [b"lone \xff, cut \xc3, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80"],
     r"lone \U+DCFF, cut \U+DCC3, surrogate \U+DCED\U+DCA0\U+DC80, "
     r"past \U+DCF4\U+DC90\U+DC80\U+DC80", True),
    ("c1-controls", b"x\xc2\x88y\xc2\x9bz", [b"x\xc2\x88y\xc2\x9bz"], "x^\u00c8y^\u00dbz", True),
    ("ctrl-d-mid-line", b"abc" + CTRL["d"] + b"d" + LEFT * 2 + CTRL["d"], [b"abd"], "abd",
     False),
    ("pasted-lines", b"one\rtwo\rthree", [b"one", b"two", b"three"], "three", True),
]


def ends_at_empty_prompt(program):
    """Ctrl-D at the empty prompt ends the program as the end of input does, with no echo."""
    program.type(CTRL["d"])
    assert program.wait(10) == 0
    assert program.process.stderr.read() == b""
    assert program.text().endswith(PROMPT.decode().rstrip() + "\nGoodbye!")
    assert "^D" not in program.text()
    assert termios.tcgetattr(program.slave) == program.settings


@pytest.mark.parametrize("keys, sent, shown, piped",
                         [pytest.param(*row[1:], id=row[0]) for row in KEYSTROKES])
def test_keystrokes(rulechat, service, terminal, keys, sent, shown, piped):
    program = terminal()
    lines = keys.count(ENTER)
    program.type(keys, prompts=1 + lines)
    program.settle()
    if shown is not None:
        assert program.prompt_line() == shown
    # Counted from what was shown so far, as Ctrl-L draws the prompt again.
    program.type(ENTER, prompts=program.prompts() + 1)
    ends_at_empty_prompt(program)
    if len(sent) == 1:  # the exact body: invalid UTF-8 shows in it as the program encodes it
        assert [r.body for r in service.requests] == [
            request_document(conversation(("user", sent[0])))]
    else:
        assert questions(service) == sent
    if not sent:
        assert TOO_LONG.replace(b"\n", b"\r\n") + PROMPT in program.output
    if piped:
        requests = list(service.requests)
        service.reset()
        outcome = rulechat.run(keys.replace(ENTER, b"\n") + b"\n", service=service)
        assert outcome.status == 0
        assert [r.body for r in service.requests] == [r.body for r in requests]


def test_exit_ends_the_conversation(service, terminal):
    program = terminal()
    program.type(b"exit" + ENTER)
    assert program.wait(10) == 0
    assert program.text().endswith(PROMPT.decode() + "exit\nGoodbye!")
    assert termios.tcgetattr(program.slave) == program.settings
    assert not service.requests


def test_up_and_down_recall_this_runs_questions(service, terminal):
    program = terminal()
    program.type(b"one" + ENTER, prompts=2)
    program.type(b"two" + ENTER, prompts=3)
    program.type(UP * 2)
    program.settle()
    assert program.prompt_line() == "one"
    program.type(DOWN + b"!")
    program.settle()
    assert program.prompt_line() == "two!"
    program.type(ENTER, prompts=4)
    program.type(UP * 3 + DOWN * 3)
    program.settle()
    assert program.prompt_line() == ""
    ends_at_empty_prompt(program)
    assert questions(service) == [b"one", b"two", b"two!"]


# Terminals the editor knows less of, and a locale that is not UTF-8: whole lines all the same,
# editing by whole characters where the locale has them, nothing on standard error.
LONG = b"x" * 10000
OTHER_TERMINALS = [
    ("dumb", {"LANG": "C.UTF-8", "TERM": "dumb"}, LONG + BACKSPACE + E_ACUTE * 2 + BACKSPACE,
     LONG[:-1] + E_ACUTE),
    ("unset", {"LANG": "C.UTF-8"}, LONG + LEFT + NI + HON + BACKSPACE, LONG[:-1] + NI + b"x"),
    ("unknown", {"LANG": "C.UTF-8", "TERM": "no-such-terminal"}, LONG + HOME + b"<",
     b"<" + LONG),
    # Outside UTF-8 each byte is a character: Backspace takes one byte of the two of é.
    ("lang-c", {"LANG": "C", "TERM": "xterm-256color"},
     LONG + b" caf" + E_ACUTE * 2 + BACKSPACE + b" \xff", LONG + b" caf" + E_ACUTE + b"\xc3 \xff"),
]


@pytest.mark.parametrize("env, keys, sent",
                         [pytest.param(*row[1:], id=row[0]) for row in OTHER_TERMINALS])
def test_other_terminals_and_locales(service, terminal, env, keys, sent):
    program = terminal(env)
    program.type(keys + ENTER, prompts=2)
    ends_at_empty_prompt(program)
    assert [r.body for r in service.requests] == [request_document(conversation(("user", sent)))]


@pytest.mark.parametrize("during", ["prompt", "answer"])
def test_ctrl_c_ends_the_program_by_sigint_and_restores_the_terminal(service, terminal, during):
    program = terminal()
    if during == "answer":
        service.script(Answer.reply("Slow.", ending="cut", pause=5))
        program.type(b"slow question" + ENTER)
        deadline = time.monotonic() + 10
        while not service.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        assert service.requests
    else:
        program.type(b"half a question" + LEFT * 3)
        program.settle(0.2)
    program.type(b"\x03")
    assert program.wait(1) == -signal.SIGINT
    assert termios.tcgetattr(program.slave) == program.settings
    assert program.process.stderr.read() == b""


def test_no_editrc_is_read_and_no_file_written(rulechat, service, terminal, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".editrc").write_text("bind z ed-move-to-beg\nrulechat:bind z ed-move-to-beg\n")
    program = terminal(dict(UTF8, HOME=str(home), EDITRC=str(home / ".editrc")))
    program.type(b"abz!" + ENTER, prompts=2)
    ends_at_empty_prompt(program)
    assert questions(service) == [b"abz!"]
    assert sorted(p.name for p in home.iterdir()) == [".editrc"]
    assert sorted(p.name for p in rulechat.workdir.iterdir()) == ["config.json"]
