// The floor of a turn: a minimal libcurl client that sends rulechat's request documents over one
// kept-open connection and does nothing else. Before its loop it makes every request document of
// the run, byte for byte what rulechat would send for the same questions and the stand-in's
// answers (the test oracle's encodeRequest over the same history); in the loop it only POSTs them,
// takes in each answer (gzip asked for and unpacked by libcurl) and prints "AI Response:" and a
// line feed, so the benchmark times it as it times rulechat.
//
//   rulechat_bench_floor run QUESTIONS SYSTEM_TEXT MODEL ANSWER_BYTES FIRST_ANSWER_BYTES
//   rulechat_bench_floor docs QUESTIONS SYSTEM_TEXT MODEL ANSWER_BYTES FIRST_ANSWER_BYTES DIR
//   rulechat_bench_floor questions COUNT BYTES
//
// "docs" writes the documents to DIR/0001.json, ... (for the curl command-line contender);
// "questions" prints COUNT questions of BYTES bytes, one a line. QUESTIONS is such a file.
// "run" takes the proxy from HTTPS_PROXY (none: straight to api.openai.com), the trusted roots
// from SSL_CERT_FILE and the key from OPENAI_API_KEY, as rulechat does.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "chat_client.h"
#include "corpus.h"
#include "json.h"
#include "request_oracle.h"

namespace {

std::vector<std::string> readLines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The run's conversation, read once from the command line: the model, the history with every
// answer the stand-in's, and the documents rulechat sends for its questions.
struct Conversation {
  std::string model;
  std::string lastQuestion;
  std::string laterAnswer;  // the content of every answer after the first
  std::vector<rulechat::Message> history;
  std::vector<std::string> docs;
};

Conversation conversation(char** argv) {
  std::vector<std::string> questions = readLines(argv[2]);
  Conversation c;
  c.model = argv[4];
  std::size_t answerBytes = std::strtoull(argv[5], nullptr, 10);
  std::size_t firstBytes = std::strtoull(argv[6], nullptr, 10);
  c.laterAnswer = bench::laterAnswerContent(answerBytes);
  if (!questions.empty()) c.lastQuestion = questions.back();
  c.history = {{"system", argv[3]}};
  for (std::size_t i = 0; i < questions.size(); ++i) {
    c.history.push_back({"user", questions[i]});
    rulechat::oracle::encodeRequest({c.model, c.history}, c.docs.emplace_back());
    c.history.push_back({"assistant", i == 0 && firstBytes > 0
                                          ? bench::firstAnswerContent(firstBytes)
                                          : c.laterAnswer});
  }
  return c;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int run(const std::vector<std::string>& docs) {
  const char* key = std::getenv("OPENAI_API_KEY");
  std::string authorization = std::string("Authorization: Bearer ") + (key ? key : "");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, authorization.c_str());
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  answer.reserve(1 << 20);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, "https://api.openai.com/v1/chat/completions");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (const char* proxy = std::getenv("HTTPS_PROXY")) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
  }
  if (const char* roots = std::getenv("SSL_CERT_FILE")) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, roots);
  }
  for (const std::string& doc : docs) {
    answer.clear();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, doc.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(doc.size()));
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
      std::fprintf(stderr, "floor: %s, status %ld\n", curl_easy_strerror(code), status);
      return 1;
    }
    static constexpr char kMarker[] = "AI Response:\n";
    if (write(STDOUT_FILENO, kMarker, sizeof kMarker - 1) < 0) return 1;
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return 0;
}

// The in-process costs of a turn's own work at the end of the run: writing the last request
// document whole, appending one message to the history and bringing its kept encoding up to date
// (what rulechat does each turn), and reading the answer. Prints seconds.
int parts(const Conversation& c) {
  const std::vector<rulechat::Message>& history = c.history;
  auto best = [](auto&& work) {
    double fastest = 1e9;
    for (int i = 0; i < 7; ++i) {
      auto start = std::chrono::steady_clock::now();
      work();
      fastest = std::min(
          fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
  };
  std::string doc;
  double encode = best([&] {
    doc.clear();
    rulechat::oracle::encodeRequest({c.model, history}, doc);
  });
  rulechat::History kept(history.front());
  for (std::size_t i = 1; i < history.size(); ++i) kept.append(history[i]);
  // Each round appends one more short question to the same history.
  double append = best([&] { kept.append({"user", c.lastQuestion}); });
  std::string answer = bench::answerDocument(c.laterAnswer);
  double decode = best([&] {
    rulechat::OpenAIResponse response;
    (void)rulechat::json::decode(answer, response);
  });
  std::printf("document_bytes=%zu\nencode=%.9f\nappend=%.9f\ndecode=%.9f\n", doc.size(), encode,
              append, decode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "questions" && argc == 4) {
    std::size_t count = std::strtoull(argv[2], nullptr, 10);
    std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += bench::question(i, bytes) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (mode == "run" && argc == 7) return run(conversation(argv).docs);
  if (mode == "parts" && argc == 7) return parts(conversation(argv));
  if (mode == "docs" && argc == 8) {
    std::vector<std::string> docs = conversation(argv).docs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%04zu.json", i + 1);
      std::ofstream(std::string(argv[7]) + name, std::ios::binary) << docs[i];
    }
    return 0;
  }
  std::cerr << "usage: rulechat_bench_floor run|docs|questions ... (see floor.cpp)\n";
  return 2;
}
