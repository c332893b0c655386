// The JSON document reader (validate the whole input, then bind it into plain records) and the
// writer of string literals used by the request document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "failure.h"

namespace rulechat::json {

// Containers nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 10000;

// Checks that `doc` is exactly one well-formed JSON value, optionally surrounded by white space
// (space, tab, carriage return, line feed), with containers nested at most kMaxDepth deep.
// Allocates nothing and never recurses. Returns an empty Failure, or the account of the first
// problem, for instance "unexpected end of JSON input" or
// "invalid character '<' looking for beginning of value".
Failure validate(std::string_view doc);

// The kind of a JSON value.
enum class Kind { Null, Boolean, Number, String, Array, Object };

// The kind's name as failure texts use it: "null", "a boolean", "a number", "a string",
// "an array", "an object".
std::string_view describe(Kind kind);

// True when `key`, as decoded from a document, equals `name` regardless of letter case: ASCII
// letters fold, and the long s U+017F counts as 's', the Kelvin sign U+212A as 'k'. `name` is
// ASCII.
bool equalFold(std::string_view key, std::string_view name) noexcept;

// Appends `text` to `out` as a JSON string literal, quotes included, with exactly these escapes:
// \" and \\; \b \t \n \f \r; \u00xx (lower-case hex) for the other bytes below 0x20; \u003c,
// \u003e, \u0026 for <, >, &; \u2028 and \u2029; \ufffd for each byte that is not part of
// well-formed UTF-8. Everything else, DEL and '/' included, is copied as it is.
void appendString(std::string& out, std::string_view text);

// The number of bytes appendString(out, text) appends, found without writing them.
std::size_t encodedSize(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Binding records. A record type R takes part by a free function found by argument-dependent
// lookup:
//
//   template <class Visit> void fields(R& record, Visit&& visit) {
//     visit("model", record.Model);   // one call per field, in the record's order
//   }
//
// A field is a std::string (a text), a std::vector<T> of a bindable T (a list), or another
// record.

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// One step of the key path to the value being bound: a field name, or a list index.
struct PathStep {
  std::string_view name;  // empty for a list element
  std::size_t index = 0;
};

// The path as failure texts show it: "choices[1].message.content"; "" at the top.
std::string formatPath(const std::vector<PathStep>& path);

// Reads a document front to back, for decode(). Only open() sets a cursor at a document, and
// only at one it has validated, so no operation ever meets malformed input; a cursor open() has
// not set must not be used. It holds a view of the document and allocates only in
// decodeString().
class Cursor {
 public:
  // The kind of the value at the cursor.
  Kind kind() const noexcept;

  // Moves past the value at the cursor, whatever its kind or depth, without recursion.
  void skipValue() noexcept;

  // Replaces `out` with the text of the string at the cursor, escapes resolved, and moves past
  // it. A valid surrogate pair gives one character; a lone surrogate and every byte that is not
  // part of well-formed UTF-8 give U+FFFD.
  void decodeString(std::string& out);

  // Moves past the '{' at the cursor.
  void enterObject() noexcept;
  // Reads the next member's key (decoded as by decodeString) and its ':' into `key` and returns
  // true; or moves past the closing '}' and returns false, leaving `key` untouched.
  bool nextMember(std::string& key);

  // Moves past the '[' at the cursor.
  void enterArray() noexcept;
  // Returns true when an element follows (the cursor is then at it); or moves past the closing
  // ']' and returns false.
  bool nextElement() noexcept;

 private:
  friend Failure open(std::string_view doc, Cursor& cursor);

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  // The quotes around the document's longest string value, as validation found them (null when
  // it holds none): that text's buffer is sized at once, where the others grow as they fill.
  const char* longestOpen_ = nullptr;
  const char* longestClose_ = nullptr;
};

// Checks `doc` as validate() does. When it is well formed, sets `cursor` at its value and
// returns an empty Failure; otherwise returns validate()'s failure and leaves `cursor` untouched.
Failure open(std::string_view doc, Cursor& cursor);

struct Binder {
  Cursor cursor;
  std::vector<PathStep> path;
  Failure first;  // the first wrong-kind failure; later ones are not reported

  void wrongKind(Kind found, Kind wanted);

  template <class T>
  void bind(T& target) {
    Kind found = cursor.kind();
    if constexpr (std::is_same_v<T, std::string>) {
      if (found == Kind::String) return cursor.decodeString(target);
      if (found != Kind::Null) wrongKind(found, Kind::String);
      cursor.skipValue();
    } else if constexpr (IsList<T>::value) {
      if (found == Kind::Array) return bindList(target);
      if (found == Kind::Null) {
        target.clear();
      } else {
        wrongKind(found, Kind::Array);
      }
      cursor.skipValue();
    } else {
      if (found == Kind::Object) return bindRecord(target);
      if (found != Kind::Null) wrongKind(found, Kind::Object);
      cursor.skipValue();
    }
  }

  template <class T>
  void bindList(std::vector<T>& list) {
    list.clear();
    cursor.enterArray();
    path.emplace_back();
    while (cursor.nextElement()) {
      path.back().index = list.size();
      bind(list.emplace_back());
    }
    path.pop_back();
  }

  template <class R>
  void bindRecord(R& record) {
    cursor.enterObject();
    std::string key;
    while (cursor.nextMember(key)) {
      // An exact match wins over one that only folds letter case.
      bool bound = false;
      auto tryField = [&](std::string_view name, auto& field, bool folded) {
        if (bound || !(folded ? equalFold(key, name) : key == name)) return;
        bound = true;
        path.push_back({name});
        bind(field);
        path.pop_back();
      };
      fields(record, [&](std::string_view name, auto& field) { tryField(name, field, false); });
      fields(record, [&](std::string_view name, auto& field) { tryField(name, field, true); });
      if (!bound) cursor.skipValue();
    }
  }
};

}  // namespace detail

// Decodes `doc` into `record`, which the caller starts empty. The whole document is validated
// first: if it is not well formed, nothing is stored and the syntax failure is returned.
// Otherwise every field that matches a key is set (a later duplicate key wins; null leaves a
// text or record unchanged and empties a list; a document that is null as a whole sets nothing),
// and the first value of the wrong kind is returned as the failure, for instance
// "\"model\" holds a number where a string belongs", while the rest is still decoded.
template <class R>
Failure decode(std::string_view doc, R& record) {
  detail::Binder binder;
  if (Failure syntax = detail::open(doc, binder.cursor)) return syntax;
  binder.bind(record);
  return std::move(binder.first);
}

}  // namespace rulechat::json
