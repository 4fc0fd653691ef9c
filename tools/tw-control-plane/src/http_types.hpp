#pragma once
// HTTP requests and answers as the service's logic sees them, apart from the server that reads
// and writes them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::control_plane {

struct HttpRequest {
  std::string method;
  /// The path's segments after "/", percent-decoded ("/v1/devices/a%2Fb" gives v1, devices, a/b).
  std::vector<std::string> segments;
  std::string path;  ///< as sent, without the query
  std::map<std::string, std::string, std::less<>> query;
  std::string authorization;
  std::string body;

  std::string_view query_value(std::string_view key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string_view() : std::string_view(it->second);
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  /// Close the connection instead of answering.
  bool drop = false;
  /// Held by a fault: the hold generation (`Core::wait_held`) the answer waits on.
  std::optional<std::uint64_t> hold;
};

/// Decodes %XX escapes; none when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text);

/// Splits a request target into path segments and query members; none when it is not a path.
std::optional<HttpRequest> parse_target(std::string_view target);

}  // namespace tw::control_plane
