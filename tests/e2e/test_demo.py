"""The demo and the stand-in's made-up answers, which recall the conversation they are sent."""

import os
import subprocess

import pytest

from conftest import REPO_ROOT
from expect import GOODBYE, PROMPT, ai
from stand_in import made_up_content

SYSTEM = {"role": "system", "content": "You explain rules. Only include information relevant for "
          "Chess. Do not include information from other rulesets."}
PAWN = "A pawn moves one square forward, or two from its start. It captures diagonally."
KNIGHT = "The knight jumps in an L shape, two squares one way and one square aside."
# Three questions before the one being answered; the second failed, so no answer followed it.
HISTORY = [
    SYSTEM,
    {"role": "user", "content": "How does a pawn move?"},
    {"role": "assistant", "content": PAWN},
    {"role": "user", "content": "And castling?"},
    {"role": "user", "content": "What about the knight?"},
    {"role": "assistant", "content": KNIGHT},
]


def answer(question: str, history=HISTORY) -> str:
    return made_up_content([*history, {"role": "user", "content": question}])


@pytest.mark.parametrize("question, expected", [
    # The user's own questions.
    ("What did I ask first?", 'Your first question was: "How does a pawn move?"'),
    ("what was my second question", 'Your second question was: "And castling?"'),
    ("What did I just ask?", 'Your last question was: "What about the knight?"'),
    ("Which question did I ask before this one?",
     'Your last question was: "What about the knight?"'),
    ("What was my fifth question?",
     'There have been only 3 questions so far; the last was: "What about the knight?"'),
    ("What have I asked so far?", 'So far you have asked 3 questions: "How does a pawn move?", '
     '"And castling?", "What about the knight?".'),
    # The answers given; the failed question has none.
    ("Can you repeat your first answer more briefly?",
     "In short: my first answer was: A pawn moves one square forward."),
    ("What did you say last?", f"My last answer was: {KNIGHT}"),
    ("Repeat that, please.", f"My last answer was: {KNIGHT}"),
    ("Say it again", f"My last answer was: {KNIGHT}"),
    ("Again?", f"My last answer was: {KNIGHT}"),
    ("What was your second answer?", f"My second answer was: {KNIGHT}"),
    ("What was the answer to my first question?", f"My first answer was: {PAWN}"),
    ("Summarize that", "In short: my last answer was: The knight jumps in an L shape."),
    # The whole conversation.
    ("Summarise our conversation.", "Here is our conversation about Chess so far. "
     '1. You asked "How does a pawn move?" and I said: A pawn moves one square forward. '
     '2. You asked "And castling?" and I said: (no answer came) '
     '3. You asked "What about the knight?" and I said: The knight jumps in an L shape.'),
    ("What did we talk about earlier?", "Here is our conversation about Chess so far. "
     '1. You asked "How does a pawn move?" and I said: A pawn moves one square forward. '
     '2. You asked "And castling?" and I said: (no answer came) '
     '3. You asked "What about the knight?" and I said: The knight jumps in an L shape.'),
])
def test_questions_that_refer_back_are_answered_from_the_history(question, expected):
    assert answer(question) == expected


@pytest.mark.parametrize("question, expected", [
    ("What did I ask first?", "This is your first question, so there is nothing to recall. "
     "Ask me anything about the rules of Chess."),
    ("Repeat your last answer", "I have not answered anything yet in this conversation. "
     "Ask me anything about the rules of Chess."),
    ("Summarise the conversation", "We have only just started: this is your first question. "
     "Ask me anything about the rules of Chess."),
])
def test_nothing_to_recall_at_the_start(question, expected):
    assert answer(question, [SYSTEM]) == expected


@pytest.mark.parametrize("question, topic", [
    # "first", "before", "again" and "summarise" in questions about the rules themselves.
    ("Who moves first?", "choose a first player"),
    ("Can I castle before moving the king?", "Castling moves the king two squares"),
    ("Can a pawn move two squares again later?", "A pawn moves straight forward"),
    ("Summarise the rules of castling", "Castling moves the king two squares"),
])
def test_questions_about_the_rules_are_not_taken_for_recall(question, topic):
    assert topic in answer(question)


def test_long_messages_are_quoted_shortened():
    long_question = "Is this allowed? " + "x" * 500
    history = [SYSTEM, {"role": "user", "content": long_question}]
    recalled = answer("What did I ask first?", history)
    assert recalled.startswith('Your first question was: "Is this allowed? xxx')
    assert recalled.endswith('..."') and len(recalled) < 260


def test_the_demo_carries_the_conversation(binary, tmp_path):
    """The demo as the README starts it, fed the questions it suggests."""
    questions = ["How does a pawn move?", "Can you repeat your first answer more briefly?",
                 "What did I ask first?", "exit"]
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
                   "TMPDIR": str(tmp_path)}
    done = subprocess.run(["/usr/bin/python3", str(REPO_ROOT / "tests" / "stand_in" / "demo"),
                           str(binary)], input="".join(q + "\n" for q in questions).encode(),
                          capture_output=True, env=environment, timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    banner, _, conversation = done.stdout.partition(PROMPT)
    assert b"nothing leaves this machine" in banner
    assert PROMPT + conversation == (
        PROMPT + ai("A pawn moves straight forward one square, or two squares on its very first "
                    "move, but it captures one square diagonally forward. It never moves "
                    "backwards.")
        + PROMPT + ai("In short: my first answer was: A pawn moves straight forward one square.")
        + PROMPT + ai('Your first question was: "How does a pawn move?"')
        + PROMPT + GOODBYE)
    assert not list(tmp_path.glob("rulechat-demo-*")), "the demo left its working directory"
