// Lines typed at a terminal, read through the line editor (libedit) with this run's history.
//
// The prompt loop reads from the line editor where standard input and standard output are both
// terminals, and from the plain LineReader everywhere else. The editor hands on the bytes that
// were typed or pasted, byte for byte, as the plain reader would hand on the same bytes from a
// pipe: it reads the terminal itself and gives the editor each byte as a character that turns
// back into that byte, whatever the locale.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "line_reader.h"

namespace rulechat {

// True when lines from `in` are to be read with the line editor: `in` and `out` are both
// terminals. A pipe or a file on either side keeps the plain reader.
bool wantsLineEditor(int in, int out) noexcept;

// The editor on standard input and output: libedit's state, the history, the byte reader.
struct LineEditor;
struct LineEditorEnd {
  void operator()(LineEditor* editor) const noexcept;
};
using LineEditorHandle = std::unique_ptr<LineEditor, LineEditorEnd>;

// Starts the editor on standard input and output, with `prompt` (which must outlive it) shown
// before each line; null when libedit cannot start, and the plain reader serves instead.
// Nothing is read from or written to a file, and libedit's own messages go nowhere.
LineEditorHandle startLineEditor(std::string_view prompt);

// Shows the prompt and reads one line, as readLine does: Line with the bytes typed or pasted,
// without the line feed; TooLong, `line` empty, for a line over the limit; End for end of input
// (Ctrl-D on an empty line, a hung-up terminal). The terminal is in its normal mode again when
// it returns.
LineStatus editLine(LineEditor& editor, std::string& line);

// Keeps `line`, a line editLine handed on, in this run's history for Up and Down to recall.
void remember(LineEditor& editor, std::string_view line) noexcept;

// How terminal bytes become the editor's characters: UTF-8 in a UTF-8 locale; in any other one
// each byte is a character of its own. A byte that is no character there (invalid UTF-8, a byte
// over 0x7F in a non-UTF-8 locale) becomes one of U+DC80 to U+DCFF, which the editor shows as
// its code and which turns back into the same byte.
enum class Charset { Utf8, Bytes };

struct Decoded {
  wchar_t character = 0;
  std::size_t length = 0;  // bytes taken; 0 when more bytes must come to decide
};

// Decodes the character at the front of `bytes` (not empty). `more` tells whether further
// bytes may still come: when they may and `bytes` is a valid start of a longer character, the
// result takes nothing.
Decoded decodeCharacter(Charset charset, std::string_view bytes, bool more) noexcept;

// Appends the bytes that `character`, as decodeCharacter gave it in either charset, stands for.
void appendBytes(wchar_t character, std::string& out);

}  // namespace rulechat
