// Requests to the stand-in service as they come from a client: bytes through the HTTP parser
// under the service's limits, then the target (path segments, percent-escapes, query) and the
// call's JSON body through a real core, or a refusal for what the parser will not take.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_world.hpp"
#include "http_message.hpp"

namespace {

namespace http = boost::beast::http;
using tw::control_plane::fuzzing::World;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World world;
  const std::string bytes = world.fill(std::string_view(reinterpret_cast<const char*>(data), size));

  tw::control_plane::RequestParser parser;
  tw::control_plane::limit(parser);
  parser.eager(true);
  boost::system::error_code ec;
  boost::asio::const_buffer rest(bytes.data(), bytes.size());
  while (rest.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more && parser.is_header_done() && !parser.is_done()) parser.put_eof(ec);
  if (ec && ec != http::error::need_more) {
    if (auto answer = tw::control_plane::refusal(ec)) (void)tw::control_plane::to_message(*answer, 11, false);
    return 0;
  }
  if (!parser.is_done()) return 0;
  (void)tw::control_plane::expects_continue(parser);

  const auto message = parser.release();
  const auto request = tw::control_plane::to_request(message);
  if (!request) return 0;
  if (request->path == "/v1/signal") (void)world.core->authorize_signal(*request);
  const auto answer = world.core->handle(*request);
  (void)tw::control_plane::to_message(answer, message.version(), message.keep_alive());
  return 0;
}
