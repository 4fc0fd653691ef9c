/*
 * Translates between Beast's messages and the plain request and answer types the core works with.
 * A parser gets its limits before the first read, and expects_continue can be asked once the
 * header is in. A complete message then goes through to_request, a failed read through refusal,
 * and the resulting answer goes back out through to_message. The functions keep no state between
 * calls.
 */
#include "http_message.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "core.hpp"

namespace tw::control_plane {

namespace http = boost::beast::http;

void limit(RequestParser& parser) {
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
}

bool expects_continue(const RequestParser& parser) {
  // A request without a body is already done once its header is read, so it gets no interim answer
  // even if it carries the field.
  return parser.is_header_done() && !parser.is_done() &&
         boost::beast::iequals(parser.get()[http::field::expect], "100-continue");
}

std::optional<HttpRequest> to_request(const RequestMessage& message) {
  auto request = parse_target(std::string_view(message.target().data(), message.target().size()));
  if (!request) return std::nullopt;
  request->method = std::string(message.method_string());
  request->authorization = std::string(message[http::field::authorization]);
  request->body = message.body();
  return request;
}

std::optional<HttpResponse> refusal(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category: a socket error could share its number
  // with an HTTP error, so this check must come before the cast.
  if (ec.category() != http::make_error_code(http::error::body_limit).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    // The client closed the connection, between requests or within one.
    case http::error::end_of_stream:
    case http::error::partial_message: return std::nullopt;
    case http::error::body_limit:
      return error_response(ErrorStyle::both, 413, "too_large", "The request body is over the limit of 1 MiB.");
    case http::error::header_limit:
      return error_response(ErrorStyle::both, 431, "header_too_large",
                            "The request's header is over the limit of 8 KiB.");
    default: return error_response(ErrorStyle::both, 400, "bad_request", "The request is not valid HTTP.");
  }
}

ResponseMessage to_message(const HttpResponse& r, unsigned version, bool keep_alive) {
  ResponseMessage message{static_cast<http::status>(r.status), version};
  message.set(http::field::server, "tw-cpd");
  // The front end calls from its own page's origin. Tokens travel in a header, never in cookies,
  // so any origin may call.
  message.set(http::field::access_control_allow_origin, "*");
  if (!r.body.empty()) message.set(http::field::content_type, r.content_type);
  message.body() = r.body;
  message.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  message.prepare_payload();
  return message;
}

}  // namespace tw::control_plane
