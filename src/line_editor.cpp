// The line editor at a terminal: libedit in emacs mode, fed by a byte reader of our own.
#include "line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace rulechat {

struct LineEditor {
  EditLine* el = nullptr;
  HistoryW* history = nullptr;
  FILE* messages = nullptr;  // libedit's error output, which goes nowhere
  locale_t locale = nullptr;
  Charset charset = Charset::Bytes;
  std::string prompt;  // kept with its terminating NUL for libedit
  // Bytes read from the terminal but not yet handed to the editor, from `start` to `end`.
  std::array<char, 4096> input{};
  std::size_t start = 0;
  std::size_t end = 0;
  bool ended = false;       // the terminal reported end of input or a failed read
  bool overflowed = false;  // the line being read grew past the limit
};

namespace {

// The user's character type (LC_ALL, LC_CTYPE, LANG), used by the editor alone: it decides how
// wide a character is on the screen and which characters it can show.
struct InLocale {
  locale_t before;
  explicit InLocale(locale_t locale) : before(::uselocale(locale)) {}
  ~InLocale() { ::uselocale(before); }
  InLocale(const InLocale&) = delete;
  InLocale& operator=(const InLocale&) = delete;
};

constexpr wchar_t kEscapedByte = 0xDC00;  // U+DC80 to U+DCFF stand for the bytes 0x80 to 0xFF

// Up and Down reach back this many questions; the conversation itself keeps them all.
constexpr int kHistoryLines = 1000;

LineEditor& editorOf(EditLine* el) {
  void* data = nullptr;
  ::el_get(el, EL_CLIENTDATA, &data);
  return *static_cast<LineEditor*>(data);
}

char* promptOf(EditLine* el) { return editorOf(el).prompt.data(); }

ssize_t discardMessage(void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); }

// The editor's character reader: the next character from the terminal's bytes. Once the line
// holds as many characters as the limit allows bytes, it is too long whatever follows: the rest
// up to the line's end is read and dropped, so that no paste, however long, is kept in memory.
int readCharacter(EditLine* el, wchar_t* character) {
  LineEditor& editor = editorOf(el);
  for (;;) {
    std::string_view pending(editor.input.data() + editor.start, editor.end - editor.start);
    if (!pending.empty()) {
      Decoded decoded = decodeCharacter(editor.charset, pending, !editor.ended);
      if (decoded.length > 0) {
        editor.start += decoded.length;
        const bool lineEnd = decoded.character == L'\n' || decoded.character == L'\r';
        const LineInfoW* line = ::el_wline(el);
        if (!lineEnd && static_cast<std::size_t>(line->lastchar - line->buffer) >= kMaxLineBytes) {
          editor.overflowed = true;
        }
        if (editor.overflowed && !lineEnd) continue;
        *character = decoded.character;
        return 1;
      }
    }
    if (editor.ended) return 0;
    std::memmove(editor.input.data(), pending.data(), pending.size());
    editor.start = 0;
    editor.end = pending.size();
    ssize_t got = readSome(STDIN_FILENO, editor.input.data() + editor.end,
                           editor.input.size() - editor.end, true);
    if (got < 0 && errno == EINTR) {
      // Only libedit's handlers for a resize and for going on after a stop return here: the
      // screen may have changed under the line, so it is drawn anew.
      ::el_set(el, EL_REFRESH);
    } else if (got <= 0) {
      editor.ended = true;
    } else {
      editor.end += static_cast<std::size_t>(got);
    }
  }
}

// Ctrl-D: on an empty line the end of input, with nothing echoed; otherwise it deletes the
// character under the cursor, as in emacs.
unsigned char endOrDelete(EditLine* el, int) {
  const LineInfoW* line = ::el_wline(el);
  if (line->buffer == line->lastchar) return CC_EOF;
  if (line->cursor == line->lastchar) return CC_NORM;
  ::el_cursor(el, 1);
  ::el_wdeletestr(el, 1);
  return CC_REFRESH;
}

bool configure(LineEditor& editor, std::string_view prompt) {
  editor.prompt.assign(prompt);
  EditLine* el = editor.el;
  HistEventW event;
  if (::history_w(editor.history, &event, H_SETSIZE, kHistoryLines) < 0) return false;
  int failed = 0;
  failed |= ::el_set(el, EL_CLIENTDATA, &editor);
  failed |= ::el_set(el, EL_EDITOR, "emacs");
  // While libedit holds the terminal, a signal that ends or stops the program first gives the
  // terminal its settings back; libedit then raises it again.
  failed |= ::el_set(el, EL_SIGNAL, 1);
  failed |= ::el_set(el, EL_GETCFN, readCharacter);
  failed |= ::el_set(el, EL_PROMPT, promptOf);
  failed |= ::el_wset(el, EL_HIST, history_w, editor.history);
  // The wide form keeps the names as given; the narrow one copies them and never frees them.
  failed |=
      ::el_wset(el, EL_ADDFN, L"rulechat-end-or-delete",
                L"End of input on an empty line, else delete the next character", endOrDelete);
  // The keys libedit binds otherwise or only where the terminal's description names them.
  constexpr std::array<std::array<const char*, 2>, 13> kBindings{{
      {"\x04", "rulechat-end-or-delete"},
      {"\t", "ed-insert"},  // a tab is text, as in a pasted table, not a request to complete
      {"\x17", "ed-delete-prev-word"},  // Ctrl-W
      {"\x15", "vi-kill-line-prev"},    // Ctrl-U: from the line's start to the cursor
      {"\033[3~", "ed-delete-next-char"},
      {"\033[1~", "ed-move-to-beg"},
      {"\033[7~", "ed-move-to-beg"},
      {"\033[H", "ed-move-to-beg"},
      {"\033OH", "ed-move-to-beg"},
      {"\033[4~", "ed-move-to-end"},
      {"\033[8~", "ed-move-to-end"},
      {"\033[F", "ed-move-to-end"},
      {"\033OF", "ed-move-to-end"},
  }};
  for (const auto& [keys, function] : kBindings) {
    failed |= ::el_set(el, EL_BIND, keys, function, nullptr);
  }
  // The C1 controls, U+0080 to U+009F, are text from a paste, not Meta keys.
  for (wchar_t control = 0x80; control <= 0x9F; ++control) {
    const std::array<wchar_t, 2> key{control, L'\0'};
    failed |= ::el_wset(el, EL_BIND, key.data(), L"ed-insert", nullptr);
  }
  return failed == 0;
}

// The UTF-8 length of a character starting with `lead`, and the range its second byte must
// fall in (which excludes overlong forms, surrogates and code points past U+10FFFF); 0 for a
// byte that starts none.
struct Lead {
  std::size_t length;
  unsigned char low, high;
};

Lead leadOf(unsigned char byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

void LineEditorEnd::operator()(LineEditor* editor) const noexcept {
  if (editor->el) ::el_end(editor->el);
  if (editor->history) ::history_wend(editor->history);
  if (editor->messages) std::fclose(editor->messages);
  if (editor->locale) ::freelocale(editor->locale);
  delete editor;
}

bool wantsLineEditor(int in, int out) noexcept { return ::isatty(in) == 1 && ::isatty(out) == 1; }

LineEditorHandle startLineEditor(std::string_view prompt) {
  LineEditorHandle editor(new (std::nothrow) LineEditor);
  if (!editor) return nullptr;
  // A locale the environment names but the system lacks leaves the plain C locale.
  editor->locale = ::newlocale(LC_CTYPE_MASK, "", nullptr);
  if (!editor->locale) editor->locale = ::newlocale(LC_CTYPE_MASK, "C", nullptr);
  if (!editor->locale) return nullptr;
  const char* codeset = ::nl_langinfo_l(CODESET, editor->locale);
  editor->charset = std::strcmp(codeset, "UTF-8") == 0 ? Charset::Utf8 : Charset::Bytes;
  // libedit complains on its error output, for instance of a terminal type it does not know.
  editor->messages = ::fopencookie(nullptr, "w", {nullptr, discardMessage, nullptr, nullptr});
  if (!editor->messages) return nullptr;
  InLocale scope(editor->locale);
  editor->history = ::history_winit();
  editor->el = ::el_init("rulechat", stdin, stdout, editor->messages);
  if (!editor->history || !editor->el) return nullptr;
  try {
    if (!configure(*editor, prompt)) return nullptr;
  } catch (const std::exception&) {  // std::bad_alloc for the prompt
    return nullptr;
  }
  return editor;
}

LineStatus editLine(LineEditor& editor, std::string& line) {
  line.clear();
  InLocale scope(editor.locale);
  editor.overflowed = false;
  // Into the editor's mode before the prompt shows, so that nothing typed as soon as it appears
  // meets the terminal's own line mode.
  ::el_set(editor.el, EL_PREP_TERM, 1);
  int count = 0;
  const wchar_t* typed = ::el_wgets(editor.el, &count);
  if (!typed || count <= 0) return LineStatus::End;
  std::wstring_view text(typed, static_cast<std::size_t>(count));
  if (text.back() == L'\n') text.remove_suffix(1);
  if (!editor.overflowed && text.size() < kMaxLineBytes) {
    for (wchar_t character : text) appendBytes(character, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < kMaxLineBytes) return LineStatus::Line;
  }
  line.clear();
  return LineStatus::TooLong;
}

void remember(LineEditor& editor, std::string_view line) noexcept {
  std::wstring text;
  try {
    while (!line.empty()) {
      Decoded decoded = decodeCharacter(editor.charset, line, false);
      text.push_back(decoded.character);
      line.remove_prefix(decoded.length);
    }
  } catch (const std::exception&) {  // std::bad_alloc: the line is not kept for Up, nothing else
    return;
  }
  HistEventW event;
  ::history_w(editor.history, &event, H_ENTER, text.c_str());
}

Decoded decodeCharacter(Charset charset, std::string_view bytes, bool more) noexcept {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {static_cast<wchar_t>(first), 1};
  const Decoded escaped{static_cast<wchar_t>(kEscapedByte + first), 1};
  if (charset == Charset::Bytes) return escaped;
  const Lead lead = leadOf(first);
  if (lead.length == 0) return escaped;
  auto value = static_cast<wchar_t>(first & (0xFF >> (lead.length + 1)));
  for (std::size_t at = 1; at < lead.length; ++at) {
    if (at == bytes.size()) return more ? Decoded{} : escaped;
    const unsigned char next = byte(at);
    const bool fits = at == 1 ? next >= lead.low && next <= lead.high : (next & 0xC0) == 0x80;
    if (!fits) return escaped;
    value = static_cast<wchar_t>((value << 6) | (next & 0x3F));
  }
  return {value, lead.length};
}

void appendBytes(wchar_t character, std::string& out) {
  auto code = static_cast<std::uint32_t>(character);
  auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (code < 0x80) {
    put(code);
  } else if (code >= kEscapedByte + 0x80 && code <= kEscapedByte + 0xFF) {
    put(code - kEscapedByte);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

}  // namespace rulechat
