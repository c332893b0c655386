// Fuzzes json::decode into the program's two records, Config and OpenAIResponse, and checks it
// against a model: the reference reader's tree, bound field by field the way json.h describes.
// The failure must be validate()'s text when the document is malformed, else exactly the first
// value of a wrong kind; every decoded text must equal the model's and be valid UTF-8. The twin
// build of the reader, which scans down the other path, must give the same results.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "check.h"
#include "configuration.h"
#include "json.h"
#include "json_twin.h"
#include "reference.h"

namespace {

// These phrases become part of the failure text that is compared with decode()'s in full, so a
// changed article or word here shows up as a mismatch.
const char* kindName(ref::Kind kind) {
  switch (kind) {
    case ref::Kind::Null:
      return "null";
    case ref::Kind::Boolean:
      return "a boolean";
    case ref::Kind::Number:
      return "a number";
    case ref::Kind::String:
      return "a string";
    case ref::Kind::Array:
      return "an array";
    case ref::Kind::Object:
      return "an object";
  }
  return "?";
}

// Letter case folds for ASCII; U+017F counts as 's' and U+212A as 'k'. Keys are valid UTF-8.
bool foldEquals(std::string_view key, std::string_view name) {
  // n counts the bytes of name matched so far, while i moves through key by whole code points. A
  // key can therefore be longer in bytes than the name it matches: "apiKey" spelt with U+212A
  // takes 8 bytes and still matches the 6 of the name.
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size();) {
    std::uint32_t cp = 0;
    std::size_t length = ref::wellFormedAt(key, i, &cp);
    // A zero length means no well-formed sequence starts at i; going on would leave i where it is
    // and loop forever.
    if (length == 0) return false;
    i += length;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x17f) cp = 's';
    if (cp == 0x212a) cp = 'k';
    // The key still has a code point when the name is used up, as with "models" against "model".
    // The test must come before name[n] is read.
    if (n == name.size()) return false;
    char wanted = name[n++];
    // The name is folded too, since "apiKey" has a capital of its own.
    if (wanted >= 'A' && wanted <= 'Z') wanted = static_cast<char>(wanted + ('a' - 'A'));
    // The whole code point is compared, not its low byte, so U+016D does not pass for 'm' (0x6D).
    if (cp != static_cast<unsigned char>(wanted)) return false;
  }
  // A key that ends early, as "mode" does with n at 4 of 5, is no match.
  return n == name.size();
}

// The index of the field a key binds to: an exact name first, else the first that folds.
int fieldFor(std::string_view key, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (foldEquals(key, names[i])) return static_cast<int>(i);
  }
  // record() skips such a member without looking at its value, so an unknown key never causes a
  // failure, whatever it holds.
  return -1;
}

// Collects the outcome of one modelled decode. An empty failure means none so far. A wrong kind
// does not stop the binding: {"model":5,"ruleset":"a"} reports "model" and still stores the
// ruleset.
struct Model {
  std::string failure;

  void wrongKind(const std::string& path, ref::Kind found, const char* wanted) {
    // The first report wins, so the order in which values are visited decides the text.
    if (!failure.empty()) return;
    // Only the root has an empty path: a top-level array gives "the document holds an array where
    // an object belongs", while a nested value is quoted, as in "choices[1].message.role".
    failure = path.empty() ? "the document" : "\"" + path + "\"";
    failure += std::string(" holds ") + kindName(found) + " where " + wanted + " belongs";
  }

  // Null and wrong kinds leave the field as it was, so a null bound after a string keeps that
  // string.
  void text(const std::string& path, const ref::Node& node, std::string& field) {
    if (node.kind == ref::Kind::String) {
      field = node.text;
    } else if (node.kind != ref::Kind::Null) {
      wrongKind(path, node.kind, "a string");
    }
  }

  // Calls bindField(index, path, value) for each member that names a field; a value that is
  // neither an object nor null is reported instead.
  template <class Bind>
  void record(const std::string& path, const ref::Node& node,
              const std::vector<std::string_view>& names, Bind bindField) {
    // Null counts as an absent record: nothing is bound and nothing is reported.
    if (node.kind == ref::Kind::Null) return;
    if (node.kind != ref::Kind::Object) return wrongKind(path, node.kind, "an object");
    for (const auto& [key, value] : node.members) {
      int index = fieldFor(key, names);
      if (index < 0) continue;
      std::string name(names[static_cast<std::size_t>(index)]);
      // The path takes the field's own name, not the key's spelling, so "MODEL": 5 is reported as
      // "model".
      bindField(index, path.empty() ? name : path + "." + name, value);
    }
  }
};

rulechat::Config modelConfig(const ref::Node& root, Model& model) {
  rulechat::Config c;
  // The order must match the name list passed to record() below, because the index it hands back
  // selects the slot.
  std::string* slots[] = {&c.Instructions, &c.Model, &c.Ruleset, &c.configApiKey};
  model.record("", root, {"instructions", "model", "ruleset", "apiKey"},
               [&](int i, const std::string& path, const ref::Node& value) {
                 model.text(path, value, *slots[i]);
               });
  return c;
}

rulechat::OpenAIResponse modelResponse(const ref::Node& root, Model& model) {
  rulechat::OpenAIResponse r;
  // Binds into the message already there without resetting it, so a "message" bound twice in one
  // element can take its role from one and its content from the other.
  auto bindMessage = [&](const std::string& path, const ref::Node& node, rulechat::Message& m) {
    model.record(path, node, {"role", "content"},
                 [&](int i, const std::string& fieldPath, const ref::Node& value) {
                   model.text(fieldPath, value, i == 0 ? m.Role : m.Content);
                 });
  };
  model.record("", root, {"choices"}, [&](int, const std::string& path, const ref::Node& list) {
    // Null empties the list, whereas a value of another wrong kind is reported and leaves earlier
    // choices standing.
    if (list.kind == ref::Kind::Null) {
      r.Choices.clear();
    } else if (list.kind != ref::Kind::Array) {
      model.wrongKind(path, list.kind, "an array");
    } else {
      r.Choices.clear();
      for (const ref::Node& element : list.elements) {
        // The size is read before the element is added, so the first path is "choices[0]".
        std::string elementPath = path + "[" + std::to_string(r.Choices.size()) + "]";
        // The choice is added before its element's kind is known: [5,null] gives two empty choices
        // and one failure, at "choices[0]". The reference is used only until the next element is
        // added, which may move the storage.
        rulechat::Choice& choice = r.Choices.emplace_back();
        model.record(elementPath, element, {"message"},
                     [&](int, const std::string& messagePath, const ref::Node& value) {
                       bindMessage(messagePath, value, choice.Message);
                     });
      }
    }
  });
  return r;
}

void expectText(const std::string& got, const std::string& wanted, const char* what) {
  expect(got == wanted, what, "got " + got + "\nwanted " + wanted);
  // The texts are equal by now, so this covers the model's text as well.
  expect(ref::isUtf8(got), "decoded text is not UTF-8", got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  ref::Node root;
  const bool wellFormed = ref::Reader(doc).document(&root);
  const rulechat::Failure syntax = rulechat::json::validate(doc);
  // A Failure converts to true when there is one, so !syntax means the document was accepted.
  expect(wellFormed == !syntax, "validate and the reference reader disagree", syntax.text);
  expect(twin::validate(doc) == syntax.text, "the twin build validates differently");

  rulechat::Config config;
  const rulechat::Failure configFailure = rulechat::json::decode(doc, config);
  rulechat::OpenAIResponse response;
  const rulechat::Failure responseFailure = rulechat::json::decode(doc, response);
  const twin::ConfigFields configTwin = twin::decodeConfig(doc);
  const twin::ResponseFields responseTwin = twin::decodeResponse(doc);

  // The model is consulted only for well-formed documents; for the others the text must be
  // validate's and both records must still be as constructed, which shows that nothing is stored
  // before a syntax error is found.
  if (syntax) {
    expect(configFailure.text == syntax.text && responseFailure.text == syntax.text,
           "a malformed document failed with another text than validate's");
    expect(config.Instructions.empty() && config.Model.empty() && config.Ruleset.empty() &&
               config.configApiKey.empty() && response.Choices.empty(),
           "a malformed document stored something");
    return 0;
  }

  Model configModel;
  // This call fills configModel.failure, so it must come before the comparison that reads it.
  const rulechat::Config wantedConfig = modelConfig(root, configModel);
  expectText(configFailure.text, configModel.failure, "Config failure differs from the model");
  expectText(config.Instructions, wantedConfig.Instructions, "instructions differ");
  expectText(config.Model, wantedConfig.Model, "model differs");
  expectText(config.Ruleset, wantedConfig.Ruleset, "ruleset differs");
  expectText(config.configApiKey, wantedConfig.configApiKey, "apiKey differs");
  // The program's result has already matched the model, so a difference here points to the twin.
  expect(configTwin.failure == configFailure.text &&
             configTwin.instructions == config.Instructions && configTwin.model == config.Model &&
             configTwin.ruleset == config.Ruleset && configTwin.apiKey == config.configApiKey,
         "the twin build decodes Config differently");

  Model responseModel;
  const rulechat::OpenAIResponse wantedResponse = modelResponse(root, responseModel);
  expectText(responseFailure.text, responseModel.failure, "response failure differs from model");
  // Together with the twin's count below, this keeps the indexing in the loop within all three
  // lists.
  expect(response.Choices.size() == wantedResponse.Choices.size(), "choice count differs");
  expect(responseTwin.failure == responseFailure.text &&
             responseTwin.messages.size() == response.Choices.size(),
         "the twin build decodes the response differently");
  for (std::size_t i = 0; i < response.Choices.size(); ++i) {
    const rulechat::Message& got = response.Choices[i].Message;
    const rulechat::Message& wanted = wantedResponse.Choices[i].Message;
    expectText(got.Role, wanted.Role, "role differs");
    expectText(got.Content, wanted.Content, "content differs");
    expect(responseTwin.messages[i].role == got.Role &&
               responseTwin.messages[i].content == got.Content,
           "the twin build decodes a message differently");
  }
  return 0;
}
