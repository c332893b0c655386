// The JSON reader and writer against RapidJSON, simdjson and nlohmann/json, each doing the same
// work on the same bytes (see bench/corpus.h):
//
//  * Decode/<size>: an answer document whose first choice holds `size` of mixed content
//    (ASCII, 2- to 4-byte UTF-8, \" \\ \n \t \uXXXX escapes), read whole with its UTF-8 checked,
//    and the first choice's content taken out into a std::string.
//  * Encode/Mixed: 1,000 messages of 10 KB (quotes, backslashes, control characters, <, >, &,
//    multi-byte UTF-8) written as one request document into a fresh buffer.
//  * Encode/Shared: the same history with <, > and & left out, where rulechat's writer and
//    RapidJSON's write the very same bytes (checked before timing), so the two do equal work.
//
// Counters: bytes per second of the input document (decode) or of the output document (encode).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_client.h"
#include "corpus.h"
#include "json.h"
#include "request_oracle.h"

namespace {

constexpr std::string_view kModel = "gpt-4o-mini";

const std::string& answerDoc(std::size_t contentBytes) {
  static std::string big = bench::answerDocument(bench::firstAnswerContent(10u << 20));
  static std::string small = bench::answerDocument(bench::firstAnswerContent(100u << 10));
  return contentBytes >= (1u << 20) ? big : small;
}

const std::string& expectedContent(std::size_t contentBytes) {
  static std::string big = bench::firstAnswerContent(10u << 20);
  static std::string small = bench::firstAnswerContent(100u << 10);
  return contentBytes >= (1u << 20) ? big : small;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_bench: %s\n", what);
    std::abort();
  }
}

// Each contender's content is compared once with what was written, before timing.
void finish(benchmark::State& state, const std::string& doc, const std::string& content,
            std::size_t contentBytes) {
  check(content == expectedContent(contentBytes), "the content read back differs");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void DecodeOurs(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  std::string content;
  for (auto _ : state) {
    rulechat::OpenAIResponse response;
    rulechat::Failure failure = rulechat::json::decode(doc, response);
    content = std::move(response.Choices.at(0).Message.Content);
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(content.data());
  }
  finish(state, doc, content, size);
}

// The two passes of ours apart: validation alone, for the account of where the time goes.
void DecodeOursValidateOnly(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  for (auto _ : state) {
    rulechat::Failure failure = rulechat::json::validate(doc);
    benchmark::DoNotOptimize(failure);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void DecodeRapidJson(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  std::string content;
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
    check(!d.HasParseError(), "RapidJSON refused the document");
    const rapidjson::Value& v = d["choices"][0]["message"]["content"];
    content.assign(v.GetString(), v.GetStringLength());
    benchmark::DoNotOptimize(content.data());
  }
  finish(state, doc, content, size);
}

// simdjson needs its input padded: the padded copy is made once, outside the timing, and one
// parser is kept across iterations, as a program would keep it.
void DecodeSimdjsonOndemand(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  simdjson::padded_string padded(doc);
  simdjson::ondemand::parser parser;
  std::string content;
  for (auto _ : state) {
    simdjson::ondemand::document d = parser.iterate(padded);
    std::string_view v = d["choices"].at(0)["message"]["content"].get_string();
    content.assign(v);
    benchmark::DoNotOptimize(content.data());
  }
  finish(state, doc, content, size);
}

void DecodeSimdjsonDom(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  std::string content;
  for (auto _ : state) {
    simdjson::dom::element d = parser.parse(padded);
    std::string_view v = d["choices"].at(0)["message"]["content"].get_string();
    content.assign(v);
    benchmark::DoNotOptimize(content.data());
  }
  finish(state, doc, content, size);
}

void DecodeNlohmann(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  const std::string& doc = answerDoc(size);
  std::string content;
  for (auto _ : state) {
    nlohmann::json d = nlohmann::json::parse(doc);
    content = d.at("choices").at(0).at("message").at("content").get<std::string>();
    benchmark::DoNotOptimize(content.data());
  }
  finish(state, doc, content, size);
}

// ---------------------------------------------------------------------------------------------
// Encoding.

std::vector<rulechat::Message> makeHistory(bool withHtml) {
  std::vector<rulechat::Message> history;
  history.reserve(1000);
  for (std::size_t i = 0; i < 1000; ++i) {
    bool user = i % 2 == 0;
    std::string text =
        bench::mixedText(10240, 5000 + i, user ? bench::Flavor::Question : bench::Flavor::Answer);
    if (!withHtml)
      std::replace_if(
          text.begin(), text.end(), [](char c) { return c == '<' || c == '>' || c == '&'; }, '_');
    history.push_back({user ? "user" : "assistant", std::move(text)});
  }
  return history;
}

const std::vector<rulechat::Message>& history(bool withHtml) {
  static std::vector<rulechat::Message> mixed = makeHistory(true);
  static std::vector<rulechat::Message> shared = makeHistory(false);
  return withHtml ? mixed : shared;
}

std::string encodeOurs(const std::vector<rulechat::Message>& messages) {
  std::string out;
  rulechat::oracle::encodeRequest({kModel, messages}, out);
  return out;
}

using RapidWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// RapidJSON's writer with UTF-8 checking, into a buffer reserved as ours reserves its own.
void encodeRapid(const std::vector<rulechat::Message>& messages, rapidjson::StringBuffer& buffer) {
  std::size_t size = kModel.size() + 32;
  for (const auto& m : messages) size += m.Role.size() + m.Content.size() + 32;
  buffer.Reserve(size);
  RapidWriter w(buffer);
  w.StartObject();
  w.Key("model");
  w.String(kModel.data(), static_cast<rapidjson::SizeType>(kModel.size()));
  w.Key("messages");
  w.StartArray();
  for (const auto& m : messages) {
    w.StartObject();
    w.Key("role");
    w.String(m.Role.data(), static_cast<rapidjson::SizeType>(m.Role.size()));
    w.Key("content");
    w.String(m.Content.data(), static_cast<rapidjson::SizeType>(m.Content.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  check(w.IsComplete(), "RapidJSON refused the history");
}

std::string encodeNlohmann(const std::vector<rulechat::Message>& messages) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back({{"role", m.Role}, {"content", m.Content}});
  nlohmann::json doc = {{"model", kModel}, {"messages", std::move(list)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void EncodeOurs(benchmark::State& state) {
  const auto& messages = history(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encodeOurs(messages);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void EncodeRapidJson(benchmark::State& state) {
  const auto& messages = history(state.range(0) != 0);
  if (state.range(0) == 0) {
    rapidjson::StringBuffer buffer;
    encodeRapid(messages, buffer);
    check(encodeOurs(messages) == std::string_view(buffer.GetString(), buffer.GetSize()),
          "ours and RapidJSON's documents differ where they should not");
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    encodeRapid(messages, buffer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void EncodeNlohmann(benchmark::State& state) {
  const auto& messages = history(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encodeNlohmann(messages);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void decodeSizes(benchmark::internal::Benchmark* b) {
  b->Arg(10 << 20)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);
}
void encodeKinds(benchmark::internal::Benchmark* b) {
  b->ArgName("html")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(DecodeOurs)->Apply(decodeSizes);
BENCHMARK(DecodeOursValidateOnly)->Apply(decodeSizes);
BENCHMARK(DecodeRapidJson)->Apply(decodeSizes);
BENCHMARK(DecodeSimdjsonOndemand)->Apply(decodeSizes);
BENCHMARK(DecodeSimdjsonDom)->Apply(decodeSizes);
BENCHMARK(DecodeNlohmann)->Apply(decodeSizes);
BENCHMARK(EncodeOurs)->Apply(encodeKinds);
BENCHMARK(EncodeRapidJson)->Apply(encodeKinds);
BENCHMARK(EncodeNlohmann)->Apply(encodeKinds);

BENCHMARK_MAIN();
