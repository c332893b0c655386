// The request document written whole, in one piece: what the history's kept encoding is held
// against by the unit tests, the benchmarks and the fuzz targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat_client.h"
#include "json.h"

namespace rulechat::oracle {

// The request document: the model and the whole conversation.
struct OpenAIRequest {
  std::string_view Model;
  const std::vector<Message>& Messages;
};

// Appends the compact request document for `request` to `out`,
// {"model":...,"messages":[{"role":...,"content":...},...]}, after reserving its exact size, so
// that the document is never moved while it is written.
inline void encodeRequest(const OpenAIRequest& request, std::string& out) {
  constexpr std::string_view kHead = R"({"model":)";
  constexpr std::string_view kList = R"(,"messages":[)";
  constexpr std::string_view kRole = R"({"role":)";
  constexpr std::string_view kContent = R"(,"content":)";
  constexpr std::string_view kEnd = "]}";
  std::size_t size = kHead.size() + json::encodedSize(request.Model) + kList.size() + kEnd.size();
  for (const Message& message : request.Messages) {
    size += kRole.size() + json::encodedSize(message.Role) + kContent.size() +
            json::encodedSize(message.Content) + 1;
  }
  if (!request.Messages.empty()) size += request.Messages.size() - 1;  // the commas between
  out.reserve(out.size() + size);
  out += kHead;
  json::appendString(out, request.Model);
  out += kList;
  for (std::size_t i = 0; i < request.Messages.size(); ++i) {
    if (i != 0) out += ',';
    out += kRole;
    json::appendString(out, request.Messages[i].Role);
    out += kContent;
    json::appendString(out, request.Messages[i].Content);
    out += '}';
  }
  out += kEnd;
}

}  // namespace rulechat::oracle
