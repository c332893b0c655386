// The floors of a turn: minimal clients that send rulechat's request documents over one kept-open
// connection and do nothing else. Before its loop each makes every request document of the run,
// byte for byte what rulechat would send for the same questions and the stand-in's answers (the
// test oracle's encodeRequest over the same history); in the loop it only POSTs them, takes in
// each answer and prints "AI Response:" and a line feed, so the benchmark times it as it times
// rulechat.
//
// "run" is the libcurl loop: one easy handle, gzip asked for and unpacked by libcurl. The others
// are the floor itself, on OpenSSL and nghttp2 alone, HTTP/2 straight to api.openai.com:443 (the
// direct route): per turn nghttp2 frames the request into one buffer (the body copied once), one
// SSL_write_ex takes it all, and the answer is read with read-ahead on. "fd" has OpenSSL write
// its records straight to the socket, one call a record; "mem" has them written to a memory BIO
// and sends them 256 KiB at a time; "+z" asks for gzip and inflates the answer.
//
//   rulechat_bench_floor run QUESTIONS SYSTEM_TEXT MODEL ANSWER_BYTES FIRST_ANSWER_BYTES
//   rulechat_bench_floor fd|mem|fd+z|mem+z QUESTIONS SYSTEM_TEXT MODEL ANSWER_BYTES FIRST_BYTES
//   rulechat_bench_floor docs QUESTIONS SYSTEM_TEXT MODEL ANSWER_BYTES FIRST_ANSWER_BYTES DIR
//   rulechat_bench_floor questions COUNT BYTES
//
// "docs" writes the documents to DIR/0001.json, ... (for the curl command-line contender);
// "questions" prints COUNT questions of BYTES bytes, one a line. QUESTIONS is such a file.
// "run" takes the proxy from HTTPS_PROXY (none: straight to api.openai.com), the trusted roots
// from SSL_CERT_FILE and the key from OPENAI_API_KEY, as rulechat does.
#ifdef RULECHAT_BENCH_LIBCURL
#include <curl/curl.h>
#endif
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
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

#ifdef RULECHAT_BENCH_LIBCURL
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

#endif

// ---------------------------------------------------------------------------------------------
// The floor on OpenSSL and nghttp2

struct H2Floor {
  SSL* ssl = nullptr;
  int fd = -1;
  BIO* memory = nullptr;  // "mem": where the records go before they are sent
  bool inflating = false;
  nghttp2_session* session = nullptr;
  std::string out;  // frames, the body's payloads copied in
  std::string_view body;
  std::size_t bodyAt = 0;
  bool ended = false;
  z_stream zlib{};
  std::string answer;
  std::unique_ptr<char[]> window = std::make_unique<char[]>(64 << 10);
};

ssize_t h2Send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  static_cast<H2Floor*>(user)->out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

ssize_t h2Length(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
  H2Floor& f = *static_cast<H2Floor*>(user);
  std::size_t take = std::min(length, f.body.size() - f.bodyAt);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (f.bodyAt + take == f.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

int h2SendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t* header, std::size_t length,
               nghttp2_data_source*, void* user) {
  H2Floor& f = *static_cast<H2Floor*>(user);
  f.out.append(reinterpret_cast<const char*>(header), 9);
  f.out.append(f.body.substr(f.bodyAt, length));
  f.bodyAt += length;
  return 0;
}

int h2Chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
            std::size_t length, void* user) {
  H2Floor& f = *static_cast<H2Floor*>(user);
  if (!f.inflating) {
    f.answer.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  f.zlib.next_in = const_cast<Bytef*>(data);
  f.zlib.avail_in = static_cast<uInt>(length);
  while (f.zlib.avail_in > 0) {
    f.zlib.next_out = reinterpret_cast<Bytef*>(f.window.get());
    f.zlib.avail_out = 64 << 10;
    int status = inflate(&f.zlib, Z_NO_FLUSH);
    f.answer.append(f.window.get(), (64 << 10) - f.zlib.avail_out);
    if (status == Z_STREAM_END) inflateReset(&f.zlib);
    if (status != Z_OK && status != Z_STREAM_END) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int h2Close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
  static_cast<H2Floor*>(user)->ended = true;
  return 0;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Writes what nghttp2 made: one SSL_write_ex to the socket, or to memory 256 KiB at a time.
bool h2Flush(H2Floor& f) {
  if (nghttp2_session_send(f.session) != 0) return false;
  std::string_view rest = f.out;
  constexpr std::size_t kChunk = 256 << 10;
  while (!rest.empty()) {
    std::size_t take = f.memory ? std::min(rest.size(), kChunk) : rest.size();
    std::size_t put = 0;
    if (SSL_write_ex(f.ssl, rest.data(), take, &put) != 1) return false;
    rest.remove_prefix(put);
    if (f.memory) {
      char* records = nullptr;
      long size = BIO_get_mem_data(f.memory, &records);
      if (!sendAll(f.fd, records, static_cast<std::size_t>(size))) return false;
      (void)BIO_reset(f.memory);
    }
  }
  f.out.clear();
  return true;
}

int runTls(const std::vector<std::string>& docs, std::string_view variant) {
  H2Floor f;
  const bool viaMemory = variant.starts_with("mem");
  f.inflating = variant.ends_with("+z");
  if (f.inflating && inflateInit2(&f.zlib, 16 + MAX_WBITS) != Z_OK) return 1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("api.openai.com", "443", &hints, &found) != 0) return 1;
  f.fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (f.fd < 0 || ::connect(f.fd, found->ai_addr, found->ai_addrlen) != 0) return 1;
  freeaddrinfo(found);
  int on = 1;
  setsockopt(f.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (const char* roots = std::getenv("SSL_CERT_FILE")) {
    SSL_CTX_load_verify_locations(ctx, roots, nullptr);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, 3);
  f.ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(f.ssl, "api.openai.com");
  SSL_set1_host(f.ssl, "api.openai.com");
  SSL_set_read_ahead(f.ssl, 1);
  SSL_set_default_read_buffer_len(f.ssl, 64 << 10);
  BIO* socket = BIO_new_socket(f.fd, BIO_NOCLOSE);
  SSL_set_bio(f.ssl, socket, socket);
  if (SSL_connect(f.ssl) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  if (viaMemory) {
    // From here on the records are written to memory, and sent from there.
    f.memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(f.ssl, f.memory);
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, h2Send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, h2SendData);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2Chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2Close);
  nghttp2_session_client_new(&f.session, callbacks, &f);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
  nghttp2_submit_settings(f.session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(f.session, NGHTTP2_FLAG_NONE, 0, 1 << 24);

  const char* key = std::getenv("OPENAI_API_KEY");
  std::string authorization = std::string("Bearer ") + (key ? key : "");
  auto field = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  std::vector<std::string> lengths;
  for (const std::string& doc : docs) lengths.push_back(std::to_string(doc.size()));
  std::vector<char> input(64 << 10);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::vector<nghttp2_nv> fields = {
        field(":method", "POST"),
        field(":scheme", "https"),
        field(":authority", "api.openai.com"),
        field(":path", "/v1/chat/completions"),
        field("content-type", "application/json"),
        field("authorization", authorization),
        field("content-length", lengths[i]),
    };
    if (f.inflating) fields.push_back(field("accept-encoding", "gzip"));
    f.body = docs[i];
    f.bodyAt = 0;
    f.ended = false;
    f.answer.clear();
    nghttp2_data_provider provider{};
    provider.read_callback = h2Length;
    if (nghttp2_submit_request(f.session, nullptr, fields.data(), fields.size(), &provider,
                               nullptr) < 0 ||
        !h2Flush(f)) {
      return 1;
    }
    while (!f.ended) {
      std::size_t got = 0;
      if (SSL_read_ex(f.ssl, input.data(), input.size(), &got) != 1) return 1;
      if (nghttp2_session_mem_recv(f.session, reinterpret_cast<std::uint8_t*>(input.data()), got) <
          0) {
        return 1;
      }
      // The rest of a body that outgrew the window, once the service opened it again.
      if (!f.ended && nghttp2_session_want_write(f.session) && !h2Flush(f)) return 1;
    }
    static constexpr char kMarker[] = "AI Response:\n";
    if (write(STDOUT_FILENO, kMarker, sizeof kMarker - 1) < 0) return 1;
  }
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
#ifdef RULECHAT_BENCH_LIBCURL
  if (mode == "run" && argc == 7) return run(conversation(argv).docs);
#endif
  if ((mode == "fd" || mode == "mem" || mode == "fd+z" || mode == "mem+z") && argc == 7) {
    return runTls(conversation(argv).docs, mode);
  }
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
  std::cerr << "usage: rulechat_bench_floor run|fd|mem|fd+z|mem+z|parts|docs|questions ... (see "
               "floor.cpp)\n";
  return 2;
}
