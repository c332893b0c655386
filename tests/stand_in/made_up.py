"""The stand-in service's made-up answers, which the demo shows: what it says about the rule set
named in the system message when no answer is scripted."""

import re
from typing import Optional


_RULESET_PATTERN = re.compile(
    r"Only include information relevant for (.*)\. "
    r"Do not include information from other rulesets\.",
    re.DOTALL,
)

_CHESS_ANSWERS = [
    (
        ("castl",),
        "Castling moves the king two squares towards a rook, and that rook jumps to the square "
        "the king crossed. It is allowed only if neither piece has moved yet, the squares "
        "between them are empty, and the king is not in check, does not pass through an attacked "
        "square and does not land on one.",
    ),
    (
        ("passant",),
        "En passant: when a pawn advances two squares from its starting square and lands beside "
        "an enemy pawn, that enemy pawn may capture it as if it had moved only one square. The "
        "capture must be made on the very next move, or the right is lost.",
    ),
    (
        ("promot",),
        "A pawn that reaches the far rank must be promoted at once to a queen, rook, bishop or "
        "knight of the same colour, whatever pieces are still on the board.",
    ),
    (
        ("stalemate", "draw"),
        "A game of chess is drawn by stalemate (the side to move has no legal move and is not in "
        "check), by agreement, by threefold repetition, by the fifty-move rule, or when neither "
        "side has enough material left to checkmate.",
    ),
    (
        ("win", "checkmate", "end"),
        "You win at chess by checkmating the opposing king: it is in check and no legal move "
        "gets it out of check. A game also ends when a player resigns or runs out of time.",
    ),
    (
        ("start", "setup", "set up", "first move", "begin"),
        "Each player starts with sixteen pieces, set up so that a white square is in each "
        "player's right-hand corner and the queen stands on her own colour. White always makes "
        "the first move.",
    ),
    (
        ("knight",),
        "The knight moves in an L shape: two squares in one direction and then one square at a "
        "right angle. It is the only piece that can jump over other pieces.",
    ),
    (
        ("pawn",),
        "A pawn moves straight forward one square, or two squares on its very first move, but it "
        "captures one square diagonally forward. It never moves backwards.",
    ),
    (
        ("bishop",),
        "A bishop moves any number of squares diagonally, so it stays on squares of one colour "
        "for the whole game. It cannot jump over other pieces.",
    ),
    (
        ("rook",),
        "A rook moves any number of squares along a rank or a file, as long as nothing stands "
        "in its way. It also takes part in castling with the king.",
    ),
    (
        ("queen",),
        "The queen combines the rook and the bishop: she moves any number of squares along a "
        "rank, a file or a diagonal, without jumping over pieces.",
    ),
    (
        ("king", "check"),
        "The king moves one square in any direction, and may never move into check. When your "
        "king is in check you must get it out at once: move it, block the check, or capture the "
        "attacking piece.",
    ),
]

_GENERIC_ANSWERS = [
    (
        ("win", "goal", "end", "score", "point"),
        "In {ruleset}, the game ends as soon as one player meets the victory condition set out "
        "in the rules, and that player wins. If the rules provide for a tie-breaker, it settles "
        "games that end level.",
    ),
    (
        ("start", "setup", "set up", "begin", "first"),
        "To set up {ruleset}, lay out the board and components as the rules describe, give each "
        "player their starting pieces, and choose a first player as the rules say. Play then "
        "passes in turn order.",
    ),
    (
        ("turn", "move", "play"),
        "On your turn in {ruleset} you take one of the actions the rules allow, follow any "
        "restrictions that apply to it, and then play passes to the next player.",
    ),
]


def _question_words(text: str) -> str:
    """The text's words in lower case, each with one space either side."""
    return " " + " ".join(re.findall(r"[a-z0-9]+", text.lower())) + " "


# How a question refers back, matched against _question_words' form (lower case, words between
# single spaces): to the user's own earlier questions, to the answers given, or to the whole
# conversation.
_ASKS_ABOUT_QUESTIONS = re.compile(
    r" (did|do|have|had) i (just |first |last )?(ask|asked|say|said|type|typed|write|wrote) "
    r"| i (just |first |last )?(asked|typed|wrote) "
    r"| my (\w+ )?questions? "
    r"| (what|which) (was|were) the (\w+ )?questions? "
)
_ANSWER_TO_MINE = re.compile(r" (answer|reply|response) (to|for) my ")
_ASKS_ABOUT_ANSWERS = re.compile(
    r" (answer|reply|response) (to|for) my "
    r"| your (\w+ )?(answers?|replies|reply|responses?|explanation) "
    r"| (did|do|have|had) you (just |first |last )?(say|tell|answer|explain|mention|write) "
    r"| you (just |first |last )?(said|told|answered|explained|mentioned|wrote) "
    r"| repeat "
    r"| (say|tell|explain|give) (\w+ ){0,3}(again|once more) "
    r"| (what|which) (was|were) the (\w+ )?(answers?|reply|response) "
    r"|^ (please )?(again|once more)( please)? $"
)
_ASKS_FOR_SUMMARY = re.compile(r" (summar\w*|recap|sum (\w+ )?up) ")
_TALKED_ABOUT = re.compile(r" (did|have) we (\w+ )?(talk|talked|discuss|discussed|cover|covered) ")
_NAMES_THE_CONVERSATION = re.compile(
    r" (conversation|chat|discussion|so far|everything|we|our|us) "
)
_NAMES_AN_ANSWER = re.compile(r" (that|it|this|your|answer|reply|response) ")
_NAMES_EVERY_QUESTION = re.compile(r" (questions|so far|all|everything) ")
_ASKS_FOR_BREVITY = re.compile(
    r" (brief|briefly|short|shorter|shorten|concise|concisely|tl dr|fewer words|in a word) "
    r"| (one|a single|a) sentence "
)
# Words that pick one earlier question or answer; the first such word in the question counts,
# and without one the last is meant.
_ORDINALS = {"first": 0, "second": 1, "third": 2, "fourth": 3, "fifth": 4, "last": -1,
             "latest": -1, "previous": -1, "recent": -1, "earlier": -1, "before": -1, "just": -1}
_ORDINAL_NAMES = ("first", "second", "third", "fourth", "fifth")
# The longest stretch of an earlier message that is quoted back.
_QUOTE_LIMIT = 200


def _quoted(text: str) -> str:
    text = " ".join(text.split())
    if len(text) > _QUOTE_LIMIT:
        text = text[:_QUOTE_LIMIT].rstrip() + "..."
    return text


def _briefly(text: str) -> str:
    """The gist of an answer: its first sentence, cut at a comma or semicolon (outside quotation
    marks) once it says enough."""
    sentence = re.split(r"(?<=[.!?])\s+(?=[A-Z0-9\"])", _quoted(text), maxsplit=1)[0]
    words = 0
    quotes = 0
    for at, char in enumerate(sentence):
        if char == '"':
            quotes += 1
        elif char == " ":
            words += 1
        elif char in ",;" and quotes % 2 == 0 and words >= 5:
            return sentence[:at] + "."
    return sentence


def _turns(messages: list) -> list:
    """The questions among `messages`, each with the answer that followed it (None when none
    came, as after a failed request), in order."""
    turns = []
    for message in messages:
        if not isinstance(message, dict):
            continue
        content = str(message.get("content") or "")
        if message.get("role") == "user":
            turns.append((content, None))
        elif message.get("role") == "assistant" and turns and turns[-1][1] is None:
            turns[-1] = (turns[-1][0], content)
    return turns


def _pick(items: list, words: str, kind: str, owner: str) -> tuple:
    """The earlier question or answer (`kind`) that the question's ordinal word picks, and the
    words that introduce it: ("Your first question was:", text)."""
    index = next((_ORDINALS[word] for word in words.split() if word in _ORDINALS), -1)
    if index >= len(items):
        count = f"has been only one {kind}" if len(items) == 1 else (
            f"have been only {len(items)} {kind}s")
        return f"There {count} so far; the last was:", items[-1]
    name = "last" if index < 0 else _ORDINAL_NAMES[index]
    return f"{owner} {name} {kind} was:", items[index]


def _recalled(earlier: list, words: str, ruleset: str, topical: Optional[str]) -> Optional[str]:
    """An answer drawn from the earlier messages when the question refers back to them, else
    None. `topical` is the answer the question's topic would get, if it has one."""
    turns = _turns(earlier)
    questions = [question for question, _ in turns]
    answers = [answer for _, answer in turns if answer is not None]
    invitation = f"Ask me anything about the rules of {ruleset}."

    if _ASKS_ABOUT_QUESTIONS.search(words) and not _ANSWER_TO_MINE.search(words):
        if not questions:
            return f"This is your first question, so there is nothing to recall. {invitation}"
        if _NAMES_EVERY_QUESTION.search(words) and not any(f" {w} " in words for w in _ORDINALS):
            listed = ", ".join(f'"{_quoted(question)}"' for question in questions)
            count = "one question" if len(questions) == 1 else f"{len(questions)} questions"
            return f"So far you have asked {count}: {listed}."
        intro, question = _pick(questions, words, "question", "Your")
        return f'{intro} "{_quoted(question)}"'

    summary = bool(_ASKS_FOR_SUMMARY.search(words))
    of_conversation = _NAMES_THE_CONVERSATION.search(words) or _TALKED_ABOUT.search(words)
    if summary and not of_conversation and not _NAMES_AN_ANSWER.search(words):
        if topical is not None:
            return None  # a summary of some rule, not of what was said
        of_conversation = True
    if of_conversation and (summary or _TALKED_ABOUT.search(words)):
        if not turns:
            return f"We have only just started: this is your first question. {invitation}"
        parts = [f"Here is our conversation about {ruleset} so far."]
        for number, (question, answer) in enumerate(turns, 1):
            said = "(no answer came)" if answer is None else _briefly(answer)
            parts.append(f'{number}. You asked "{_quoted(question)}" and I said: {said}')
        return " ".join(parts)

    if summary or _ASKS_ABOUT_ANSWERS.search(words):
        if not answers:
            return f"I have not answered anything yet in this conversation. {invitation}"
        intro, answer = _pick(answers, words, "answer", "My")
        if summary or _ASKS_FOR_BREVITY.search(words):
            return f"In short: {intro[0].lower()}{intro[1:]} {_briefly(answer)}"
        return f"{intro} {_quoted(answer)}"
    return None


def _topical(words: str, ruleset: str) -> Optional[str]:
    """A made-up answer about the rule set for a question with a known topic, else None."""
    if ruleset.lower() == "chess":
        for keys, text in _CHESS_ANSWERS:
            if any(key in words for key in keys):
                return text
    for keys, text in _GENERIC_ANSWERS:
        if any(f" {key} " in words for key in keys):
            return text.format(ruleset=ruleset)
    return None


def made_up_content(messages: list) -> str:
    """A helpful-sounding answer to the last user message, about the system message's rule set.
    A question that refers back (what did I ask first, repeat your last answer, summarise the
    conversation) is answered from the earlier messages."""
    ruleset = "this game"
    if messages and isinstance(messages[0], dict) and isinstance(messages[0].get("content"), str):
        found = _RULESET_PATTERN.search(messages[0]["content"])
        if found and found.group(1).strip():
            ruleset = found.group(1).strip()
    question = ""
    earlier = []
    for at in range(len(messages) - 1, -1, -1):
        message = messages[at]
        if isinstance(message, dict) and message.get("role") == "user":
            question = str(message.get("content") or "")
            earlier = messages[:at]
            break
    words = _question_words(question)
    count = len(messages)

    if not question.strip():
        return (
            f"It looks like your message was empty. Ask me anything about the rules of {ruleset}: "
            "setting up, taking a turn, or how the game is won."
        )
    topical = _topical(words, ruleset)
    recalled = _recalled(earlier, words, ruleset, topical)
    if recalled is not None:
        return recalled
    if any(f" {w} " in words for w in ("hello", "hi", "hey", "thanks", "thank")):
        return (
            f"Hello! I'm happy to help with the rules of {ruleset}. Ask me about setting up, "
            "what you may do on a turn, or how the game ends."
        )
    if any(w in words for w in ("message", "conversation", "history")):
        return (
            f"I have received {count} messages in this conversation so far, counting my "
            f"instructions, and I'll keep to the rules of {ruleset}."
        )
    if topical is not None:
        return topical
    return (
        f"Good question. The rules of {ruleset} don't answer that in so many words, but as a rule "
        "of thumb: follow what the rule book says for the situation, and if it is silent, agree "
        "on a house ruling with the other players before you continue."
    )
