#pragma once
// Between Beast's HTTP messages and the core's requests and answers: the limits a request is
// read under, what becomes of a request, and the answer to one the parser refused.

#include <cstddef>
#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_types.hpp"

namespace tw::control_plane {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using ResponseMessage = boost::beast::http::response<boost::beast::http::string_body>;

/// The largest body the service reads.
inline constexpr std::size_t kBodyLimit = 1 << 20;
/// The largest request line and header fields the service reads.
inline constexpr std::size_t kHeaderLimit = 8 << 10;

/// Sets the service's limits on a parser that has read nothing yet.
void limit(RequestParser& parser);

/// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const RequestParser& parser);

/// The request as the core sees it; none when its target is not a path.
std::optional<HttpRequest> to_request(const RequestMessage& message);

/// The answer to a request the parser refused (413, 431 or 400, with both failure forms), after
/// which the connection closes; none when the client simply went away or fell silent.
std::optional<HttpResponse> refusal(const boost::system::error_code& ec);

ResponseMessage to_message(const HttpResponse& r, unsigned version, bool keep_alive);

}  // namespace tw::control_plane
