// Console output: each text goes to standard output in one write, unbuffered.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace rulechat {

// Writes `texts` to standard output one after another at once, in a single write where the
// system allows, retrying after interruptions and partial writes, and waiting when the
// descriptor was left non-blocking and its pipe is full. Returns false when the output failed for
// good (no space left, a broken pipe, a closed descriptor), so that the caller can stop: whatever
// it printed next would be lost.
[[nodiscard]] bool print(std::initializer_list<std::string_view> texts);
[[nodiscard]] inline bool print(std::string_view text) { return print({text}); }

// `text` as it may be shown on a terminal: the control characters that could drive it (C0 but
// tab and line feed, DEL, and the C1 range U+0080 to U+009F) in the caret notation of `cat -v`
// ("^[" for ESC, "^?" for DEL, "M-^[" for U+009B); everything else unchanged.
std::string visibleOnTerminal(std::string_view text);

// True when `text` holds a character that visibleOnTerminal would change.
bool drivesTerminal(std::string_view text) noexcept;

}  // namespace rulechat
