// One HTTPS POST over our own transport: the route to the service, the connection it takes from
// the pool or opens, the exchange on it, re-sending where the request cannot have reached the
// service, and redirects.
#include "http/client.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/body.h"
#include "http/connect.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/policy.h"
#include "http/pool.h"
#include "http/proxy.h"
#include "http/tls.h"
#include "http/tunnel.h"
#include "http/url.h"
#include "text.h"

namespace rulechat::https {
namespace {

using namespace http;

// What outlives an exchange: the proxy settings and trusted roots, read once at the first
// exchange, and the pool. What one call needs (its route, the fields of each hop, the answer's
// body) is the call's own.
struct Client {
  proxy::Environment environment = proxy::readEnvironment();
  TlsContext tls = makeTlsContext(rootSourcesFromEnvironment());
  Pool pool;
};

Client& client() {
  static Client instance;
  return instance;
}

std::string sendingFailure(std::string_view url, std::string_view cause) {
  std::string text = "Post \"";
  text.append(url).append("\": ").append(cause);
  return text;
}

// Opens a connection to `target`, directly or through the proxy `via`, with TLS to the service
// on top; fails with the cause.
Result<Connection> open(Client& state, const Url& target, const std::optional<proxy::Proxy>& via,
                        std::string route) {
  Result<Connection> result;
  Connection& connection = result.value;
  connection.route = std::move(route);
  auto fail = [&](std::string cause) {
    result.failure.text = std::move(cause);
    return std::move(result);
  };
  if (!via) {
    Result<Fd> socket = connectTcp(target.host, target.port);
    if (socket.failure) return fail(std::move(socket.failure.text));
    connection.stream.socket = std::move(socket.value);
  } else {
    Result<Fd> socket = connectTcp(via->host, via->port);
    if (socket.failure) return fail("the proxy " + via->name() + ": " + socket.failure.text);
    connection.stream.socket = std::move(socket.value);
    if (via->scheme == proxy::Scheme::Https) {
      Result<Protocol> proxyTls =
          handshake(state.tls, connection.stream, via->host, Offer::Http11Only, true);
      if (proxyTls.failure) return fail("the proxy " + via->name() + ": " + proxyTls.failure.text);
    }
    if (Failure tunnel = openTunnel(connection.stream, *via, target.host, target.port)) {
      return fail(std::move(tunnel.text));
    }
  }
  Result<Protocol> alpn =
      handshake(state.tls, connection.stream, target.host, Offer::Http2First, false);
  if (alpn.failure) return fail(std::move(alpn.failure.text));
  if (alpn.value == Protocol::Http2) {
    Result<Http2SessionPtr> session = startHttp2();
    if (session.failure) return fail(std::move(session.failure.text));
    connection.protocol = Protocol::Http2;
    connection.http2 = std::move(session.value);
  }
  return result;
}

// post() but for running out of memory, which the caller turns into a failure.
PostResult postUnguarded(const Request& request) {
  PostResult outcome;
  auto fail = [&](Stage stage, std::string text) {
    outcome.stage = stage;
    outcome.failure.text = std::move(text);
    return std::move(outcome);
  };
  for (const Field& field : request.fields) {
    if (!text::isFieldValue(field.value)) {
      return fail(Stage::Sending, sendingFailure(request.url, "invalid value for header field \"" +
                                                                  std::string(field.name) + "\""));
    }
  }
  Client& state = client();
  Result<Url> endpoint = parseUrl(request.url);
  if (endpoint.failure) {
    return fail(Stage::Building,
                "parse \"" + std::string(request.url) + "\": " + endpoint.failure.text);
  }
  if (state.tls.failure) {
    return fail(Stage::Sending, sendingFailure(request.url, state.tls.failure.text));
  }

  std::size_t bodyBytes = 0;
  for (std::string_view part : request.body) bodyBytes += part.size();
  Hop hop;
  hop.url = std::move(endpoint.value);
  BodyDecoder decoder;
  HopFields fields;
  const std::string firstHost = hop.url.host;
  for (int requests = 1;; ++requests) {
    Result<std::optional<proxy::Proxy>> via =
        proxy::proxyFor(state.environment, hop.url.host, hop.url.port);
    if (via.failure) return fail(Stage::Sending, sendingFailure(request.url, via.failure.text));
    std::string route = routeKey(hop.url.host, hop.url.port, via.value ? via.value->name() : "");
    std::span<const std::string_view> body;
    if (hop.post) body = request.body;

    Exchanged exchanged;
    for (int attempts = 1;; ++attempts) {
      std::optional<Connection> connection = state.pool.take(route, Clock::now());
      const bool reused = connection.has_value();
      if (!connection) {
        Result<Connection> opened = open(state, hop.url, via.value, route);
        if (opened.failure) {
          return fail(Stage::Sending, sendingFailure(request.url, opened.failure.text));
        }
        connection = std::move(opened.value);
      }
      hopFields(connection->protocol, hop, request.fields, hop.post ? bodyBytes : 0, fields);
      RequestHead head{.method = hop.post ? "POST" : "GET",
                       .scheme = hop.url.scheme,
                       .authority = hop.url.authority,
                       .path = hop.url.target,
                       .fields = fields.fields};
      exchanged = connection->protocol == Protocol::Http2
                      ? exchangeHttp2(*connection->http2, connection->stream, head, body, decoder)
                      : exchangeHttp1(connection->stream, head, body, decoder);
      // A redirect is followed however its body, which is not needed, ended or was given up.
      if (!exchanged.failure || (exchanged.seen.headReceived && leadsOn(exchanged.head))) {
        if (exchanged.keepOpen) state.pool.keep(std::move(*connection), Clock::now());
        break;
      }
      const Seen& seen = exchanged.seen;
      if (maySendAgain(seen, connection->protocol, reused, attempts)) continue;
      // Once the head has come, what broke was the body.
      if (seen.headReceived) return fail(Stage::Reading, exchanged.failure.text);
      std::string cause = std::move(exchanged.failure.text);
      if (brokeAfterSending(seen)) {
        cause += "; the request was not sent again, as the service may have received it";
      }
      return fail(Stage::Sending, sendingFailure(request.url, cause));
    }

    const int status = exchanged.head.status;
    std::optional<std::string_view> location = exchanged.head.field("Location");
    if (!leadsOn(exchanged.head)) {
      outcome.response.body = std::move(decoder.body());
      return outcome;
    }
    if (requests == kMaxRequests) {
      return fail(Stage::Sending,
                  sendingFailure(request.url,
                                 "stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    Result<Hop> next = nextHop(hop, status, *location, firstHost);
    if (next.failure) return fail(Stage::Sending, sendingFailure(request.url, next.failure.text));
    hop = std::move(next.value);
  }
}

}  // namespace

PostResult post(const Request& request) {
  try {
    return postUnguarded(request);
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    PostResult outcome;
    outcome.failure.text = sendingFailure(request.url, outOfMemory(Stage::Sending).text);
    return outcome;
  }
}

}  // namespace rulechat::https
