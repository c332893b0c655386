/*
 * Drives the JSON module through validation, record decoding, key folding, string reading and
 * string writing, mostly from tables that pair an input with the exact text expected. Records take
 * part through free `fields` overloads, which hand a visitor each key name with a reference to its
 * member. A result that tests true is a failure and carries its message in `text`, so EXPECT_FALSE
 * around a call means success. String tests go through a cursor, which must be opened on a valid
 * document before anything is read from it. The offset loops slide special bytes across block
 * boundaries, where a bulk scanner and its tail handling meet.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
namespace json = rulechat::json;

// Records shaped like the program's own: a settings file and a chat-completions answer.
struct Config {
  // Declaration order matters: NullLeavesTextsAndRecordsAndEmptiesLists fills this aggregate by
  // position, with Model and ApiKey first.
  std::string Model, ApiKey, BaseUrl, Instructions;
};
// This overload sits in the record's own namespace, so a template elsewhere can find it by
// argument-dependent lookup. Moving it to a different namespace would break the binding.
template <class Visit>
void fields(Config& c, Visit&& visit) {
  // These spellings are the ones that failure messages repeat. The folding cases also depend on
  // them: "api_key" supplies the k that the Kelvin sign must match, and "instructions" supplies an
  // s near the start and another at the end for the long s.
  visit("model", c.Model);
  visit("api_key", c.ApiKey);
  visit("base_url", c.BaseUrl);
  visit("instructions", c.Instructions);
}

// The innermost of three nested records. A fault in Content is reported with a path through all of
// them, such as "choices[0].message.content".
struct ChatMessage {
  std::string Role, Content;
};
template <class Visit>
void fields(ChatMessage& m, Visit&& visit) {
  visit("role", m.Role);
  visit("content", m.Content);
}

struct Choice {
  ChatMessage Message;
};
template <class Visit>
void fields(Choice& c, Visit&& visit) {
  visit("message", c.Message);
}

// A list of records, so decoding has to create elements and add their index to the failure path.
struct Response {
  std::vector<Choice> Choices;
};
template <class Visit>
void fields(Response& r, Visit&& visit) {
  visit("choices", r.Choices);
}

// Two fields whose names differ only in letter case.
struct Twins {
  std::string Lower, Upper;
};
template <class Visit>
void fields(Twins& t, Visit&& visit) {
  // The order of these two visits is tested: "NAME" matches both names only by folding, and it
  // must land in Lower because Lower is visited first.
  visit("name", t.Lower);
  visit("Name", t.Upper);
}

// A list of plain strings, which shows what an element holds when its value is null or of the
// wrong kind: an empty string that still takes up its place.
struct Tags {
  std::vector<std::string> Items;
};
template <class Visit>
void fields(Tags& t, Visit&& visit) {
  visit("items", t.Items);
}

// The text of one JSON string literal, decoded through the cursor.
std::string decodeLiteral(std::string_view literal) {
  // Starts non-empty so that a decoder which appended, or left the target alone for an empty
  // literal, would be caught: `""` must give an empty string, not "stale".
  std::string out = "stale";
  json::detail::Cursor cursor;
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // and the function returns before the cursor is read.
  if (json::detail::open(literal, cursor)) {
    ADD_FAILURE() << "not valid: " << literal;
    return out;
  }
  cursor.decodeString(out);
  return out;
}

// Starting from an empty buffer leaves just the literal, with its surrounding quotes, since
// appendString adds to what is already there.
std::string encode(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// nested(3) gives "[[[]]]", whose innermost array is empty, so the depth equals the argument. A
// depth of 0 gives empty text, which is not a valid document.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------------------------------------
// Validation

TEST(JsonValidate, AcceptsWellFormedDocuments) {
  // Validation checks grammar, not meaning: a 29-digit integer passes although it fits no 64-bit
  // type, and the repeated key "a" in one object is accepted.
  const std::string_view cases[] = {
      "0",
      "-0",
      "-0.0e-0",
      "1E+10",
      "123.456e789",
      "99999999999999999999999999999",
      "true",
      "false",
      " \t\r\n null \t\r\n",
      R"("")",
      R"("\"\\\/\b\f\n\r\t\u00aF")",
      R"("\ud800")",  // a lone surrogate escape is well formed; decoding repairs it
      "\"\x7f\xff\xc0\xed\xa0\x80\"",  // DEL and any byte from 0x80 up may appear raw
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[[],{}]",
      R"({"a":[1,{"b":null}],"c":"","a":2})",
      R"({ "a" : [ 1 , -2.5e3 , true ] , "b" : { } })",
  };
  for (std::string_view doc : cases) EXPECT_FALSE(json::validate(doc)) << doc;
}

TEST(JsonValidate, RefusesMalformedDocumentsWithTheirTexts) {
  // `doc` is a std::string because one case holds a NUL byte, built with the `s` suffix; a plain C
  // string would end before it and the case would test only `""`.
  struct Case {
    std::string doc, text;
  };
  const std::string end = "unexpected end of JSON input";
  // The message depends on what the parser had completed when it met the bad byte. In "[01]" the 0
  // is already a whole number, so the 1 is blamed as following an array element, while a bare "01"
  // blames it as following the top-level value. Characters are named byte by byte, so the two-byte
  // é is reported as '\xc3'. A prefix such as "tru" counts as input that ended, not as a misspelt
  // literal. In the messages a single quote and a backslash are escaped, but a double quote is
  // not.
  const Case cases[] = {
      // Input that stops before the value is complete.
      {"", end},
      {" \t\r\n", end},
      {"{", end},
      {"[1,", end},
      {R"({"a")", end},
      {R"({"a":)", end},
      {R"({"a":1)", end},
      {R"("abc)", end},
      {R"("\)", end},
      {R"("\u12)", end},
      {"tru", end},
      {"-", end},
      {"1.", end},
      {"1e", end},
      {"1e+", end},
      // Something other than a value where one must start.
      {"<", "invalid character '<' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"// note\n1", "invalid character '/' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},   // trailing comma
      {"\v1", "invalid character '\\v' looking for beginning of value"},  // not JSON white space
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},  // BOM
      {"[\xc3\xa9]", "invalid character '\\xc3' looking for beginning of value"},
      // Objects.
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':2}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      // Arrays.
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},  // leading zero
      // Strings.
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      // Numbers.
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+-1", "invalid character '-' in exponent of numeric literal"},
      // Literals must be spelt exactly.
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      // Anything after the one value.
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"[] x", "invalid character 'x' after top-level value"},
      {"\"\"\x00"s, "invalid character '\\x00' after top-level value"},
      {"{}\xff", "invalid character '\\xff' after top-level value"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::validate(c.doc).text, c.text) << c.doc;
}

// The bulk scanner must find a stop byte wherever it falls relative to its 8-, 16- and 64-byte
// blocks, and must not read past a string that ends early.
TEST(JsonValidate, FindsControlCharactersAndEndsAtEveryOffset) {
  // 140 offsets carry the stop byte past two whole 64-byte blocks and into a third.
  for (std::size_t offset = 0; offset < 140; ++offset) {
    std::string padding(offset, 'a');
    // The 70 bytes after the control character are more than a 64-byte block, so there is enough
    // input left for a bulk step to cover the bad byte, rather than just a short tail.
    EXPECT_EQ(json::validate("\"" + padding + "\x01" + std::string(70, 'b') + "\"").text,
              "invalid character '\\x01' in string literal")
        << offset;
    EXPECT_EQ(json::validate("\"" + padding).text, "unexpected end of JSON input") << offset;
    // The document ends in an escaped quote and then the real one. A scanner that took the escaped
    // quote as the end would leave the last quote over and report it after the top-level value.
    EXPECT_FALSE(json::validate("\"" + padding + "\\\"\"")) << offset;
  }
}

// The stack of container kinds must be right at every depth, not just near the top.
TEST(JsonValidate, MatchesClosersToOpenersAtDepth) {
  struct Case {
    std::string doc, text;
  };
  // Each wrong closer is judged by the innermost open container alone: in `[{]` the object is on
  // top, so `]` is refused as a bad key and not as an end of the outer array.
  const Case cases[] = {
      {"[{]", "invalid character ']' looking for beginning of object key string"},
      {R"({"a":[})", "invalid character '}' looking for beginning of value"},
      {R"([{"a":1]])", "invalid character ']' after object key:value pair"},
      {R"({"a":[1}})", "invalid character '}' after array element"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::validate(c.doc).text, c.text) << c.doc;

  // 5,000 pairs of an array holding an object: depth 10,000 in all.
  std::string open, close;
  // Each round opens two levels and adds two closers, the inner one first, so `close` reads
  // "}]}]..." with `}` at even indexes.
  for (int i = 0; i < 5000; ++i) {
    open += R"([{"k":)";
    close += "}]";
  }
  EXPECT_FALSE(json::validate(open + "0" + close));
  std::string swapped = close;
  // Index 7000 is even, so it held `}`. By then 7,000 levels have been closed and 3,000 remain,
  // with an object on top whose value has just ended. Putting `]` there must therefore fail as
  // following a key:value pair, which proves that the container kinds are remembered far below the
  // top.
  swapped[7000] = ']';
  swapped[7001] = '}';
  EXPECT_EQ(json::validate(open + "0" + swapped).text,
            "invalid character ']' after object key:value pair");
}

TEST(JsonValidate, LimitsNestingDepth) {
  const std::string tooDeep = "nesting deeper than 10000 levels";
  // The limit is inclusive: exactly kMaxDepth levels pass and one more fails.
  EXPECT_FALSE(json::validate(nested(json::kMaxDepth)));
  EXPECT_EQ(json::validate(nested(json::kMaxDepth + 1)).text, tooDeep);
  // These arrays are never closed, so the depth failure has to be raised on the way down, before
  // the end of input could be reported.
  EXPECT_EQ(json::validate(std::string(1'000'000, '[')).text, tooDeep);
  std::string objects;
  // `<=` makes kMaxDepth + 1 objects, one over the limit, to show that objects count towards depth
  // as arrays do.
  for (std::size_t i = 0; i <= json::kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(json::validate(objects).text, tooDeep);
}

// ---------------------------------------------------------------------------------------------
// Binding records

TEST(JsonDecode, MatchesKeysExactlyOrRegardlessOfCase) {
  // The pointer to member lets one loop check that the value reached the right field and no other.
  struct Case {
    std::string doc;
    std::string Config::*field;  // the field the key must reach, or nullptr for none
  };
  // The raw Kelvin sign is split across two literals because a hex escape takes as many hex digits
  // as follow it: written together, the `e` of "ey" would be read as part of `\xaa`. Both the
  // escaped and the raw spelling are tried, since matching has to work on the decoded key.
  const Case cases[] = {
      {R"({"model":"x"})", &Config::Model},
      {R"({"MODEL":"x"})", &Config::Model},
      {R"({"mOdEl":"x"})", &Config::Model},
      {R"({"m\u006fdel":"x"})", &Config::Model},  // escapes are resolved before matching
      {R"({"API_KEY":"x"})", &Config::ApiKey},
      {R"({"api_\u212aey":"x"})", &Config::ApiKey},  // Kelvin sign counts as k
      {"{\"api_\xe2\x84\xaa"
       "ey\":\"x\"}",
       &Config::ApiKey},
      {R"({"in\u017ftructions":"x"})", &Config::Instructions},  // long s counts as s
      {"{\"INſTRUCTIONſ\":\"x\"}", &Config::Instructions},
      {R"({"mode":"x"})", nullptr},
      {R"({"models":"x"})", nullptr},
      {R"({"model ":"x"})", nullptr},
      {R"({"api-key":"x"})", nullptr},
      {R"({"api_\u212bey":"x"})", nullptr},       // U+212B is no k
      {R"({"\u0131nstructions":"x"})", nullptr},  // dotless i is no i
      {R"({"in\u017ftructions\u017f":"x"})", nullptr},
      {R"({"mod\u017fl":"x"})", nullptr},  // long s stands only for s
  };
  for (const Case& c : cases) {
    Config config;
    EXPECT_FALSE(json::decode(c.doc, config)) << c.doc;
    // Checks the fields that should have stayed empty too. For a nullptr case no field compares
    // equal, so all four must be empty, while decode still succeeds because an unknown key is no
    // failure.
    for (std::string Config::*field :
         {&Config::Model, &Config::ApiKey, &Config::BaseUrl, &Config::Instructions}) {
      EXPECT_EQ(config.*field, field == c.field ? "x" : "") << c.doc;
    }
  }
}

// Matching compares whole keys: neither may be a prefix of the other, even when the key's view
// is followed by more matching bytes.
TEST(JsonDecode, FoldedMatchingComparesWholeKeys) {
  // The buffer is "model" in bytes 0 to 4, a two-byte long s in 5 and 6, and a plain s in 7. The
  // views below cut it at chosen points; with the first 4 bytes, a comparison that read past its
  // view would find the missing `l` and wrongly match.
  const std::string_view buffer = "model\xc5\xbfs";  // "modelſs"
  EXPECT_FALSE(json::equalFold(buffer.substr(0, 4), "model"));
  EXPECT_TRUE(json::equalFold(buffer.substr(0, 5), "MoDeL"));
  EXPECT_FALSE(json::equalFold(buffer.substr(0, 6), "models"));  // half of a long s
  EXPECT_TRUE(json::equalFold(buffer.substr(0, 7), "models"));
  EXPECT_FALSE(json::equalFold(buffer.substr(0, 8), "models"));
  EXPECT_TRUE(json::equalFold("", ""));
  // `[` is 0x5b and `{` is 0x7b, which differ in just the 0x20 bit that separates upper from lower
  // case in ASCII letters. Folding by that bit alone would make them equal.
  EXPECT_FALSE(json::equalFold("[", "{"));  // only letters fold
}

TEST(JsonDecode, LaterDuplicateWinsAndExactMatchBeatsFolded) {
  Config config;
  // An exact match has priority only when choosing between fields. Here both keys lead to Model,
  // so the later "MODEL" replaces the value given by the exactly spelt "model".
  EXPECT_FALSE(json::decode(R"({"model":"b","MODEL":"a","base_url":"1","base_url":"2"})", config));
  EXPECT_EQ(config.Model, "a");
  EXPECT_EQ(config.BaseUrl, "2");

  struct Case {
    std::string doc, lower, upper;
  };
  // The first two cases swap the key order to show that the choice of field does not depend on it.
  const Case cases[] = {
      {R"({"Name":"A","name":"b"})", "b", "A"},
      {R"({"name":"b","Name":"A"})", "b", "A"},
      {R"({"NAME":"x"})", "x", ""},  // folds to both: the first field in the record's order
      {R"({"nAME":"x","Name":"A"})", "x", "A"},
  };
  for (const Case& c : cases) {
    Twins twins;
    EXPECT_FALSE(json::decode(c.doc, twins)) << c.doc;
    EXPECT_EQ(twins.Lower, c.lower) << c.doc;
    EXPECT_EQ(twins.Upper, c.upper) << c.doc;
  }
}

TEST(JsonDecode, IgnoresUnknownKeysWhateverTheirValue) {
  // Brackets, commas and escaped quotes inside strings are decoys for a skipper that only counts
  // brackets, and the nested "model" must not reach the outer record.
  const std::string_view values[] = {
      "12",
      "-1.5e3",
      "true",
      "false",
      "null",
      R"("a\"}],\\")",
      R"([1,[2,{"y":"]"}],[]])",
      R"({"model":"inner","x":{"y":[{}]}})",
      " [ { } , \"}\" ] ",
  };
  for (std::string_view value : values) {
    // The value is placed on both sides of "model": the first copy shows that reading resumes at
    // the right place after a skip, the second that a later skip leaves the stored text alone.
    std::string doc =
        R"({"x":)" + std::string(value) + R"(,"model":"m","y":)" + std::string(value) + "}";
    Config config;
    EXPECT_FALSE(json::decode(doc, config)) << doc;
    EXPECT_EQ(config.Model, "m") << doc;
  }

  // An ignored value nested to the limit is skipped without recursion.
  Config config;
  // The enclosing object is itself one level, so kMaxDepth - 1 arrays inside it bring the document
  // exactly to the limit.
  EXPECT_FALSE(json::decode(R"({"x":)" + nested(json::kMaxDepth - 1) + R"(,"model":"m"})", config));
  EXPECT_EQ(config.Model, "m");
}

TEST(JsonDecode, NullLeavesTextsAndRecordsAndEmptiesLists) {
  // Model starts with a value and meets only null, while ApiKey is first set to "a" and then meets
  // null. Both keep what they held before the null.
  Config config{"keep", "keep", "", ""};
  EXPECT_FALSE(json::decode(R"({"model":null,"api_key":"a","api_key":null})", config));
  EXPECT_EQ(config.Model, "keep");
  EXPECT_EQ(config.ApiKey, "a");

  Config untouched{"keep", "", "", ""};
  EXPECT_FALSE(json::decode(" null ", untouched));
  EXPECT_EQ(untouched.Model, "keep");

  Response response;
  // A null element still counts: the list gets two entries, each with its texts at their defaults.
  EXPECT_FALSE(json::decode(R"({"choices":[{"message":null},null]})", response));
  ASSERT_EQ(response.Choices.size(), 2u);
  EXPECT_EQ(response.Choices[0].Message.Content, "");

  // `response` still holds two entries from the call above, and this document adds one before its
  // null, so an empty result shows that null really clears the list.
  EXPECT_FALSE(
      json::decode(R"({"choices":[{"message":{"content":"c"}}],"choices":null})", response));
  EXPECT_TRUE(response.Choices.empty());
}

TEST(JsonDecode, FillsListsElementByElementFromEmpty) {
  Response response;
  EXPECT_FALSE(json::decode(R"({"choices":[
        {"message":{"role":"assistant","content":"one"}},
        {"message":{"content":"two"}}]})",
                            response));
  ASSERT_EQ(response.Choices.size(), 2u);
  EXPECT_EQ(response.Choices[0].Message.Role, "assistant");
  EXPECT_EQ(response.Choices[0].Message.Content, "one");
  EXPECT_EQ(response.Choices[1].Message.Role, "");  // nothing carried over from the first
  EXPECT_EQ(response.Choices[1].Message.Content, "two");

  // A repeated list replaces the earlier one rather than extending it.
  Tags tags;
  // A null inside the new list adds an empty string, since a fresh element has no earlier text to
  // keep.
  EXPECT_FALSE(json::decode(R"({"items":["a","b","c"],"items":["d",null]})", tags));
  EXPECT_EQ(tags.Items, (std::vector<std::string>{"d", ""}));
  // `tags` still holds two items here, so an empty array must clear the list even though it
  // supplies no element.
  EXPECT_FALSE(json::decode(R"({"items":[]})", tags));
  EXPECT_TRUE(tags.Items.empty());
}

TEST(JsonDecode, ReportsTheFirstWrongKindAndDecodesTheRest) {
  struct Case {
    std::string doc, text;
  };
  // A mismatch at the top has no path to quote, so the message speaks of "the document" instead.
  const Case cases[] = {
      {R"({"model":1})", R"("model" holds a number where a string belongs)"},
      {R"({"model":true})", R"("model" holds a boolean where a string belongs)"},
      {R"({"model":[]})", R"("model" holds an array where a string belongs)"},
      {R"({"model":{}})", R"("model" holds an object where a string belongs)"},
      {"[]", "the document holds an array where an object belongs"},
      {R"("x")", "the document holds a string where an object belongs"},
      {"-1", "the document holds a number where an object belongs"},
      {"false", "the document holds a boolean where an object belongs"},
  };
  for (const Case& c : cases) {
    Config config;
    EXPECT_EQ(json::decode(c.doc, config).text, c.text) << c.doc;
  }

  Config config;
  // Two fields are wrong, "model" and later "base_url". Just the first is reported, yet the good
  // fields after each of them are still stored.
  EXPECT_EQ(
      json::decode(R"({"model":1,"api_key":"k","base_url":[],"instructions":"i"})", config).text,
      R"("model" holds a number where a string belongs)");
  EXPECT_EQ(config.ApiKey, "k");
  EXPECT_EQ(config.Instructions, "i");

  // The path joins field names with dots and adds a zero-based index in brackets: a bad content in
  // the second choice is "choices[1].message.content".
  const Case paths[] = {
      {R"({"choices":{}})", R"("choices" holds an object where an array belongs)"},
      {R"({"choices":[1]})", R"("choices[0]" holds a number where an object belongs)"},
      {R"({"choices":[{"message":"hi"}]})",
       R"("choices[0].message" holds a string where an object belongs)"},
      // The path spells the record's names, whatever case the document used.
      {R"({"CHOICES":[{"message":{"content":"a"}},{"Message":{"Content":{}}}]})",
       R"("choices[1].message.content" holds an object where a string belongs)"},
  };
  for (const Case& c : paths) {
    Response response;
    EXPECT_EQ(json::decode(c.doc, response).text, c.text) << c.doc;
  }

  Response response;
  EXPECT_EQ(json::decode(R"({"choices":[{"message":{"content":7}},{"message":{"content":"b"}}]})",
                         response)
                .text,
            R"("choices[0].message.content" holds a number where a string belongs)");
  ASSERT_EQ(response.Choices.size(), 2u);
  EXPECT_EQ(response.Choices[1].Message.Content, "b");

  Tags tags;
  // Wrong elements keep their slots as empty strings, so "c" stays at index 2 as in the document.
  // The array at index 3 is wrong too, but it comes after the reported one.
  EXPECT_EQ(json::decode(R"({"items":["a",2,"c",[]]})", tags).text,
            R"("items[1]" holds a number where a string belongs)");
  EXPECT_EQ(tags.Items, (std::vector<std::string>{"a", "", "c", ""}));
}

TEST(JsonDecode, StoresNothingFromAMalformedDocument) {
  Config config;
  // The number under "api_key" comes before the trailing comma, yet the syntax fault is what is
  // reported, and Model stays empty although its own pair was well formed. The whole document is
  // thus checked before any field is written.
  EXPECT_EQ(json::decode(R"({"model":"a","api_key":1,})", config).text,
            "invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(config.Model, "");
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(JsonString, ResolvesEscapesAndRepairsBadText) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string literal, text;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", "A\xc3\xa9\xe2\x82\xac"s + '\0'},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      // Lone surrogates: each unpaired half becomes U+FFFD.
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d")", fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ude00")", fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\udc00\udc00")", fffd + fffd},  // two low halves make no pair
      {R"("\ud83d\ue000")", fffd + "\xee\x80\x80"},
      {R"("\ud83d\u0041")", fffd + "A"},
      // Well-formed UTF-8 and DEL pass through.
      {"\"h\xc3\xa9llo \x7f\"", "h\xc3\xa9llo \x7f"},
      {"\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      // Every byte outside well-formed UTF-8 becomes one U+FFFD.
      {"\"\x80\"", fffd},                                   // stray continuation
      {"\"\xc0\xaf\"", fffd + fffd},                        // overlong '/'
      {"\"\xc1\xbf\"", fffd + fffd},                        // overlong
      {"\"\xe0\x80\xaf\"", fffd + fffd + fffd},             // overlong three-byte
      {"\"\xf0\x8f\xbf\xbf\"", fffd + fffd + fffd + fffd},  // overlong four-byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xf5\xff\xfe\"", fffd + fffd + fffd},
      {"\"\xf5\x80\x80\x80\"", fffd + fffd + fffd + fffd},  // lead byte beyond U+10FFFF
      {"\"\xe2\x82\"", fffd + fffd},                        // truncated at the quote
      {"\"\xe2\x82x\"", fffd + fffd + "x"},
      {"\"\xf0\x9f\x98\"", fffd + fffd + fffd},
      {"\"a\xc3\\n\"", "a" + fffd + "\n"},  // truncated by an escape
  };
  for (const Case& c : cases) EXPECT_EQ(decodeLiteral(c.literal), c.text) << c.literal;
}

TEST(JsonString, LeavesTheCursorPastTheString) {
  // The first string ends in an escaped backslash right before its closing quote, and spaces
  // follow the comma; both could leave the cursor in the wrong place.
  std::string_view doc = R"(["a\"b\\",  "c"])";
  json::detail::Cursor cursor;
  ASSERT_FALSE(json::detail::open(doc, cursor));
  cursor.enterArray();
  std::string text;
  // nextElement must be called before each element, the first included, and must return true
  // before decodeString may read. The assertion stops the test if there is no string to read.
  ASSERT_TRUE(cursor.nextElement());
  cursor.decodeString(text);
  EXPECT_EQ(text, "a\"b\\");
  ASSERT_TRUE(cursor.nextElement());
  // Reuses `text` without clearing it, so "c" alone shows that decoding replaces the earlier
  // contents.
  cursor.decodeString(text);
  EXPECT_EQ(text, "c");
  EXPECT_FALSE(cursor.nextElement());
}

TEST(JsonWrite, EscapesExactlyWhatItMust) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text \x7f~", "\"plain / text \x7f~\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x1b\x1f"s, R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",  // neighbours stay raw
       "\"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.text), c.literal) << c.text;

  // A sequence cut short by the end of the text is bad even when its rest lies beyond the view.
  const std::string_view whole = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(encode(whole.substr(0, 1)), R"("\ufffd")");
  EXPECT_EQ(encode(whole.substr(2, 2)), R"("\ufffd\ufffd")");
  EXPECT_EQ(encode(whole.substr(5, 3)), R"("\ufffd\ufffd\ufffd")");

  // Existing output must be kept, because callers can build a document piece by piece in one
  // buffer.
  std::string out = "prefix:";
  json::appendString(out, "x");
  EXPECT_EQ(out, "prefix:\"x\"");
}

// Every character that needs care is escaped, and read back, wherever it falls relative to the bulk
// scanners' 8-, 16- and 64-byte blocks; text with bad bytes comes back as the reader repairs it
// when it meets the same bytes raw.
TEST(JsonWrite, EscapesAtEveryOffsetAndRoundTrips) {
  struct Sample {
    std::string raw, written;
  };
  // The last five samples must come out unchanged, which guards against escaping too much; the
  // first eight must be escaped.
  const Sample samples[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x7f", "\x7f"},
      {"/", "/"},
  };
  for (const Sample& sample : samples) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      // The gap between the two copies runs from 0 to 6 bytes, so at offsets divisible by 7 they
      // touch. That checks how scanning resumes right after an escape, often within the same
      // block.
      std::string before(offset, 'a'), between(offset % 7, 'b'), after(70, 'c');
      std::string text = before + sample.raw + between + sample.raw + after;
      std::string literal = encode(text);
      EXPECT_EQ(literal, "\"" + before + sample.written + between + sample.written + after + "\"")
          << offset;
      // Reading the literal back must restore the original text exactly, which holds here because
      // each sample is well-formed UTF-8.
      EXPECT_EQ(decodeLiteral(literal), text) << offset;
    }
  }

  const std::string bad[] = {"\xff", "\x80\x80", "\xe2\x82", "\xed\xa0\x80", "\xf0\x9f\x98"};
  for (const std::string& bytes : bad) {
    for (std::size_t offset = 0; offset < 80; ++offset) {
      // At offsets divisible by 5 nothing follows the bad bytes, so a cut-off sequence also meets
      // the end of the text. There is no quote, backslash or control character in it, so putting
      // quotes around it makes a valid raw literal.
      std::string text = std::string(offset, 'a') + bytes + std::string(offset % 5, 'b');
      // Compares two routes to the same repair: the writer turns bad bytes into escapes that are
      // then decoded, while the reader meets them raw. The original text cannot be the expected
      // value, since its bad bytes are lost either way.
      EXPECT_EQ(decodeLiteral(encode(text)), decodeLiteral("\"" + text + "\"")) << offset;
    }
  }
}

}  // namespace
