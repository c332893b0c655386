"""The stand-in service's made-up answers, which the demo shows: what it says about the rule set
named in the system message when no answer is scripted."""

import re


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
    return " " + re.sub(r"[^a-z0-9]+", " ", text.lower()) + " "


def made_up_content(messages: list) -> str:
    """A helpful-sounding answer to the last user message, about the system message's rule set."""
    ruleset = "this game"
    if messages and isinstance(messages[0], dict) and isinstance(messages[0].get("content"), str):
        found = _RULESET_PATTERN.search(messages[0]["content"])
        if found and found.group(1).strip():
            ruleset = found.group(1).strip()
    question = ""
    for message in reversed(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            question = str(message.get("content") or "")
            break
    words = _question_words(question)
    count = len(messages)

    if not question.strip():
        return (
            f"It looks like your message was empty. Ask me anything about the rules of {ruleset}: "
            "setting up, taking a turn, or how the game is won."
        )
    if any(f" {w} " in words for w in ("hello", "hi", "hey", "thanks", "thank")):
        return (
            f"Hello! I'm happy to help with the rules of {ruleset}. Ask me about setting up, "
            "what you may do on a turn, or how the game ends."
        )
    earlier = [str(m.get("content") or "") for m in messages[1:-1]
               if isinstance(m, dict) and m.get("role") == "user"]
    if earlier and any(w in words for w in (" before ", " earlier ", " previous ", " just ask")):
        return (
            f"Before this you asked: \"{earlier[-1]}\". Anything else about {ruleset} I can "
            "help with?"
        )
    if any(w in words for w in ("message", "conversation", "history")):
        return (
            f"I have received {count} messages in this conversation so far, counting my "
            f"instructions, and I'll keep to the rules of {ruleset}."
        )
    if ruleset.lower() == "chess":
        for keys, text in _CHESS_ANSWERS:
            if any(key in words for key in keys):
                return text
    for keys, text in _GENERIC_ANSWERS:
        if any(f" {key} " in words for key in keys):
            return text.format(ruleset=ruleset)
    return (
        f"Good question. The rules of {ruleset} don't answer that in so many words, but as a rule "
        "of thumb: follow what the rule book says for the situation, and if it is silent, agree "
        "on a house ruling with the other players before you continue."
    )
