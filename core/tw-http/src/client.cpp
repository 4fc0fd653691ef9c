/*
 * Runs HTTP requests through libcurl's multi interface, with Boost.Asio supplying the socket and
 * timer waits that tell libcurl when to go on. A coroutine hands its parameters to a strand, where
 * an easy handle is set up and added to the client's multi handle. From then on, libcurl's
 * callbacks and the waits they start drive the transfer, and response data goes to a BodyReader as
 * it arrives. When the transfer ends, its outcome is posted back to the waiting coroutine.
 * Redirects are followed one request at a time by the streaming call and returned as plain answers
 * by the collecting one. The multi handle, the watched sockets and the running requests belong
 * together and are worked on from the strand.
 */
#include "tw/http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "curl_tls.hpp"

namespace tw::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Returns views of string literals, so the result stays valid for the life of the program. An
// unlisted code gives a placeholder and not an empty string.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

Result<void> check_web_address(std::string_view address) {
  const Error refused("not an http or https address with a host");
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  // No scheme is guessed: an address must say which it uses.
  const bool read =
      curl_url_set(u, CURLUPART_URL, std::string(address).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // The test of read must come first: scheme and host may still be null when one of the calls
  // above failed.
  const bool web = read && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") && *host != '\0';
  // The two strings belong to the caller of curl_url_get and are freed after the last look at
  // them; curl_free accepts null.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!web) return fail(refused);
  return {};
}

namespace {

/// How one request of a chain ended.
struct HopOutcome {
  // done means that the transfer ran to its end, whatever the status: a 404 is done as well.
  // redirect goes with redirect_url, failed with error.
  enum class Kind { done, redirect, failed };
  Kind kind = Kind::done;
  std::string redirect_url;
  GetError error;
  /// Whether the reader had the head before the transfer ended.
  bool head_given = false;
};

// Marks the failure as the transfer's, not the reader's. Client::request relies on that difference
// when it decides whether a partial body is still an answer.
HopOutcome transfer_failure(std::string text) {
  return {HopOutcome::Kind::failed, {}, GetError{GetError::Kind::transfer, Error(std::move(text))}};
}

// Everything start needs for one request. It travels by value from the coroutine to the strand,
// except for the reader, which is borrowed.
struct HopParams {
  std::string url;
  // Zero makes libcurl use its built-in connect timeout; it does not switch the limit off.
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds timeout{};  // zero: none
  bool intercept_redirects = false;
  // Not owned; it must live until the outcome has been delivered, since the callbacks on the
  // strand write to it.
  BodyReader* reader = nullptr;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty body is not the same as none: with a value present, set_method leaves the plain GET
  // path and sets a body of length zero.
  std::optional<std::string> body;
  std::string user_agent;
};

/// One request in flight. Its callbacks run inside `curl_multi_socket_action`, on the strand.
struct Hop {
  // Also the key of this entry in Impl::hops. Hop does not free it; Impl does, while the Hop still
  // exists.
  CURL* easy = nullptr;
  BodyReader* reader = nullptr;
  bool intercept_redirects = false;
  int status = 0;
  // Location of the response whose headers are being read; emptied at each new status line.
  std::string location;
  bool head_given = false;
  /// Set when a callback ends the transfer early; the outcome libcurl reports is then ignored.
  std::optional<HopOutcome> stop;
  // libcurl writes its message here during the transfer, and set_method puts its own text here. An
  // empty first byte means that there is no text and the generic one for the code is used.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  /// What libcurl sends; both must outlive the transfer.
  curl_slist* headers = nullptr;
  std::string body;
  /// Hands the outcome to the awaiting coroutine on its own executor.
  std::move_only_function<void(HopOutcome)> handler;

  Hop() = default;
  // libcurl holds raw pointers to this object and its buffers, so it stays at one heap address;
  // moving the unique_ptr around is fine.
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (headers) curl_slist_free_all(headers);
  }
};

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'Q' (0x51) becomes 'q' (0x71). The
  // neighbours stay out, as '[' (0x5b) becomes 0x7b, one past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// A header line libcurl would send as given: a token name and a value without line breaks or
/// other control characters (tab aside), so nothing can be smuggled into the request.
Result<std::string> header_line(std::string_view name, std::string_view value) {
  if (name.empty()) return fail("invalid header name");
  for (unsigned char c : name) {
    if (!is_token_char(c)) return fail("invalid header name");
  }
  // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, pass; as negative chars they
  // would fall below 0x20 and be refused. A zero byte is refused too, which matters because the
  // line goes to libcurl as a C string.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid header value");
  }
  std::string line(name);
  // "Name;" is libcurl's way of sending a header with an empty value.
  if (value.empty()) return line.append(";");
  return line.append(": ").append(value);
}

// Other 3xx codes, such as 300 and 304, are not followed; their responses go to the reader like
// ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only text is folded, so prefix must be given in lower case. The folding covers ASCII letters and
// does not depend on the locale.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Sorts one raw header line, line break included. "HTTP/1.1 404 Not Found\r\n" has its first blank
// at index 8, so the three characters from index 9, "404", become the status.
HeadLine read_head_line(std::string_view text) {
  const std::string_view line = trim(text);
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": the code after the first blank.
    out.kind = HeadLine::Kind::status;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      // When no digits follow the blank, from_chars leaves out.status at its initial value.
      std::from_chars(code.data(), code.data() + code.size(), out.status);
    }
  } else if (line.empty()) {
    // The blank line that closes a header block arrives as "\r\n" and is empty once trimmed.
    out.kind = HeadLine::Kind::end;
  } else if (starts_with_nocase(line, "location:")) {
    out.kind = HeadLine::Kind::location;
    // 9 is the length of "location:". The value may turn out empty, and on_header then treats the
    // response as having no target.
    out.location = trim(line.substr(9));
  }
  return out;
}

namespace {

/// The absolute address a Location value names, relative to the request's address; none when
/// either cannot be read.
std::optional<std::string> resolve_location(CURL* easy, const std::string& location) {
  // Points into the easy handle's own memory, so it is not freed here, unlike text below.
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// Hands the head to the reader once the final response's headers are complete.
bool give_head(Hop& hop) {
  // Set before the reader is called, so the reader is not given the head a second time even if it
  // refuses it.
  hop.head_given = true;
  // libcurl reports -1 when the length is unknown, which reaches the reader as no content_length.
  curl_off_t length = -1;
  curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  ResponseHead head{hop.status,
                    length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt};
  if (auto r = hop.reader->on_head(head); !r) {
    hop.stop = HopOutcome{HopOutcome::Kind::failed, {}, GetError{GetError::Kind::reader, r.error()}};
    return false;
  }
  return true;
}

// libcurl calls this once for each header line. Returning a number other than n aborts the
// transfer, so 0 goes with a filled hop.stop, from which finish takes the real outcome.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto& hop = *static_cast<Hop*>(userp);
  const std::size_t n = size * count;
  if (hop.head_given || hop.stop) return hop.stop ? 0 : n;  // trailers after the body
  const HeadLine line = read_head_line(std::string_view(data, n));
  if (line.kind == HeadLine::Kind::status) {
    // A status line opens a new header block, so a Location from an earlier interim response must
    // not carry over to this one.
    hop.location.clear();
    hop.status = line.status;
    return n;
  }
  if (line.kind == HeadLine::Kind::end) {
    if (hop.status < 200) return n;  // an interim response; the final one follows
    // An intercepted redirect ends here, before the reader hears of it. If Location is missing or
    // cannot be resolved, the response falls through and is given to the reader as a normal
    // answer.
    if (hop.intercept_redirects && is_redirect(hop.status) && !hop.location.empty()) {
      if (auto next = resolve_location(hop.easy, hop.location)) {
        hop.stop = HopOutcome{HopOutcome::Kind::redirect, std::move(*next), {}};
        return 0;
      }
    }
    return give_head(hop) ? n : 0;
  }
  if (line.kind == HeadLine::Kind::location) hop.location = std::string(line.location);
  return n;
}

// Passes on each piece as it comes. The span points into libcurl's buffer and holds good just for
// the call, so a reader that wants the bytes later has to copy them.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
  auto& hop = *static_cast<Hop*>(userp);
  const std::size_t n = size * count;
  if (hop.stop) return 0;
  if (!hop.head_given && !give_head(hop)) return 0;
  if (auto r = hop.reader->on_piece({reinterpret_cast<const std::uint8_t*>(data), n}); !r) {
    hop.stop = HopOutcome{HopOutcome::Kind::failed, {}, GetError{GetError::Kind::reader, r.error()}};
    return 0;
  }
  return n;
}

/// A socket libcurl asked to watch; the descriptor never owns it (libcurl closes its sockets).
struct Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : desc(strand, fd) {}
  asio::posix::stream_descriptor desc;
  // The CURL_POLL bits libcurl last asked for. reading and writing tell which waits are pending,
  // so that arm does not start a second one of the same type.
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  // Set when libcurl gives up the socket. A wait that completes later still shares this object and
  // must see the flag, because the descriptor number may by then belong to another socket.
  bool removed = false;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}

  // The descriptors are released first, so that destroying them does not close sockets libcurl
  // still owns. Easy handles then leave the multi handle before the latter is cleaned up. Requests
  // still in flight are dropped without their handlers being called.
  ~Impl() {
    for (auto& [fd, watch] : watches) {
      watch->removed = true;
      watch->desc.release();
    }
    watches.clear();
    for (auto& [easy, hop] : hops) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    // Must follow the easy handles' cleanup, since these refer to the header lists, bodies and
    // error buffers kept in the hops.
    hops.clear();
    // Null if Client::make failed before it created the multi handle, for example on bad extra
    // roots.
    if (multi) curl_multi_cleanup(multi);
  }

  // A multi handle must not be used by two threads at once; the strand keeps its calls in sequence
  // even when the executor has several threads.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  // Null without extra roots. Transfers get the raw pointer, which holds because members are
  // destroyed after the destructor body has cleaned up libcurl.
  std::shared_ptr<const detail::ExtraRoots> roots;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Owns each request from start until finish takes it out.
  std::unordered_map<CURL*, std::unique_ptr<Hop>> hops;

  // libcurl calls this when its interest in a socket changes. Waits no longer wanted are not
  // cancelled; such a wait still reports its event once and is then not renewed.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto& self = *static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self.watches.find(fd); it != self.watches.end()) {
        it->second->removed = true;
        it->second->desc.release();  // cancels its waits; libcurl closes the socket itself
        self.watches.erase(it);
      }
      return 0;
    }
    auto& watch = self.watches[fd];
    if (!watch) {
      // An exception must not pass through libcurl's C code. It becomes -1, on which libcurl fails
      // the transfers of this multi handle, and the empty map entry made by operator[] is taken
      // out.
      try {
        watch = std::make_shared<Watch>(self.strand, fd);
      } catch (const std::exception&) {
        self.watches.erase(fd);
        return -1;
      }
    }
    watch->wanted = what;
    self.arm(fd, watch);
    return 0;
  }

  // Keeps the single timeout of the multi handle. A value of 0 also goes through the timer,
  // because libcurl must not be called again from inside its own callback. This is how a new
  // transfer gets going: adding it makes libcurl ask for a timeout, and the wait then calls act.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto& self = *static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self.timer.cancel();
      return 0;
    }
    self.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self.timer.async_wait([weak = self.weak_from_this()](boost::system::error_code ec) {
      // Setting a new expiry or cancelling ends the old wait with an error, and that wait must not
      // act.
      if (ec) return;
      if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the wanted waits that are not pending yet. They report readiness and read nothing;
  // libcurl does the reading and writing. A wait fires once, so its handler arms it again.
  // CURL_POLL_INOUT has both bits set and starts both waits.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    using Wait = asio::posix::descriptor_base::wait_type;
    auto wait = [&](Wait type, bool& pending, int select) {
      pending = true;
      watch->desc.async_wait(type,
                             [weak = weak_from_this(), fd, watch, &pending, select](boost::system::error_code ec) {
                               // Cleared before anything else, so that arm can start this wait
                               // anew. The reference stays valid because the handler holds the
                               // Watch itself; the Impl is held weakly, so a pending wait does not
                               // keep a client alive.
                               pending = false;
                               auto self = weak.lock();
                               if (!self || ec || watch->removed) return;
                               self->act(fd, select);
                               // Checked again because act may have run on_socket and removed this
                               // very socket.
                               if (!watch->removed) self->arm(fd, watch);
                             });
    };
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) wait(Wait::wait_read, watch->reading, CURL_CSELECT_IN);
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) wait(Wait::wait_write, watch->writing, CURL_CSELECT_OUT);
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    int left = 0;
    // One action can end several transfers, so the queue is read until empty. finish gets the
    // handle and the result by value, since msg is no longer valid once the handle leaves the
    // multi handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // Takes the request out of the map, settles its outcome and frees the handle. An early stop wins
  // over libcurl's code, which in that case merely reports the abort the callback asked for.
  void finish(CURL* easy, CURLcode code) {
    auto it = hops.find(easy);
    if (it == hops.end()) return;
    std::unique_ptr<Hop> hop = std::move(it->second);
    hops.erase(it);
    HopOutcome outcome;
    const bool had_head = hop->head_given;
    if (hop->stop) {
      outcome = std::move(*hop->stop);
    } else if (code != CURLE_OK) {
      outcome = transfer_failure(hop->errbuf[0] != '\0' ? std::string(hop->errbuf.data()) : curl_easy_strerror(code));
    } else if (!hop->head_given && !give_head(*hop)) {
      // The transfer succeeded, but the head had not been given yet. It is given now, and a
      // refusal by the reader, left in stop, turns success into failure.
      outcome = std::move(*hop->stop);
    }
    outcome.head_given = had_head || hop->head_given;
    curl_multi_remove_handle(multi, easy);
    // The handle goes while the Hop is still alive, because it points to the Hop's buffers; the
    // handler is called after that.
    curl_easy_cleanup(easy);
    complete(*hop, std::move(outcome));
  }

  static void complete(Hop& hop, HopOutcome outcome) { std::move(hop.handler)(std::move(outcome)); }

  /// The method, the body and the header lines of the request.
  static CURLcode set_method(CURL* easy, Hop& hop, HopParams& params) {
    CURLcode rc = CURLE_OK;
    if (params.method == "GET" && !params.body) {
      rc = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces just the method word of the request; libcurl copies the string. The body options
      // below are what make it send a body.
      rc = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, params.method.c_str());
      if (rc == CURLE_OK && params.body) {
        hop.body = std::move(*params.body);
        // libcurl does not copy the body here, hence the move into the Hop beforehand.
        rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
        if (rc == CURLE_OK) {
          // With an explicit size, the body may hold zero bytes; otherwise libcurl would measure
          // it as a C string.
          rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        }
        // Without this libcurl holds larger bodies back for a second, waiting for "100 Continue".
        params.headers.emplace_back("Expect", "");
      }
    }
    for (const auto& [name, value] : params.headers) {
      if (rc != CURLE_OK) break;
      // An empty Expect tells libcurl to send none; any other empty value is sent as empty.
      std::string line;
      if (name == "Expect" && value.empty()) {
        line = "Expect:";
      } else {
        auto made = header_line(name, value);
        if (!made) {
          hop.errbuf[0] = '\0';
          // The return type has room for a code alone, so the precise reason travels in errbuf,
          // which start prefers to the code's generic text.
          std::snprintf(hop.errbuf.data(), hop.errbuf.size(), "%s", made.error().text().c_str());
          return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        line = std::move(*made);
      }
      // Copies the line. On failure it returns null and leaves the old list intact, so hop.headers
      // keeps it for the destructor to free.
      curl_slist* grown = curl_slist_append(hop.headers, line.c_str());
      if (!grown) return CURLE_OUT_OF_MEMORY;
      hop.headers = grown;
    }
    if (rc == CURLE_OK && hop.headers) rc = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.headers);
    if (rc == CURLE_OK && !params.user_agent.empty()) {
      rc = curl_easy_setopt(easy, CURLOPT_USERAGENT, params.user_agent.c_str());
    }
    return rc;
  }

  // Must run on the strand. Each failure on the way frees the easy handle, if there is one, and
  // reports through the handler, so the caller has no second error path to watch.
  void start(HopParams params, std::move_only_function<void(HopOutcome)> handler) {
    auto hop = std::make_unique<Hop>();
    hop->reader = params.reader;
    hop->intercept_redirects = params.intercept_redirects;
    hop->handler = std::move(handler);
    CURL* easy = curl_easy_init();
    if (!easy) return complete(*hop, transfer_failure("could not start a transfer"));
    hop->easy = easy;
    // curl_easy_setopt is variadic and reads numbers as long, so numeric options need values of
    // that very type, such as 1L.
    auto opt = [&](CURLoption o, auto v) { return curl_easy_setopt(easy, o, v); };
    CURLcode rc = opt(CURLOPT_URL, params.url.c_str());
    // Other schemes are refused here, where the address is read, and for redirects too (the client
    // follows none itself; this holds should that change).
    if (rc == CURLE_OK) rc = opt(CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = opt(CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not go well with several
    // threads.
    if (rc == CURLE_OK) rc = opt(CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = set_method(easy, *hop, params);
    // Without this, a proxy's reply to CONNECT would reach on_header, and its "200" block would be
    // taken for the head of the answer.
    if (rc == CURLE_OK) rc = opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (rc == CURLE_OK) rc = opt(CURLOPT_BUFFERSIZE, 65536L);
    if (rc == CURLE_OK) rc = opt(CURLOPT_ERRORBUFFER, hop->errbuf.data());
    if (rc == CURLE_OK) rc = opt(CURLOPT_PRIVATE, hop.get());
    if (rc == CURLE_OK) rc = opt(CURLOPT_HEADERFUNCTION, &on_header);
    if (rc == CURLE_OK) rc = opt(CURLOPT_HEADERDATA, hop.get());
    if (rc == CURLE_OK) rc = opt(CURLOPT_WRITEFUNCTION, &on_body);
    if (rc == CURLE_OK) rc = opt(CURLOPT_WRITEDATA, hop.get());
    if (rc == CURLE_OK) rc = opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(params.connect_timeout.count()));
    if (rc == CURLE_OK) rc = opt(CURLOPT_TIMEOUT_MS, static_cast<long>(params.timeout.count()));
    if (rc != CURLE_OK) {
      curl_easy_cleanup(easy);
      const bool own_text = hop->errbuf[0] != '\0';
      return complete(*hop, transfer_failure(own_text ? std::string(hop->errbuf.data()) : curl_easy_strerror(rc)));
    }
    if (auto r = detail::apply_tls(easy, roots.get()); !r) {
      curl_easy_cleanup(easy);
      return complete(*hop, transfer_failure(r.error().text()));
    }
    // From here on the map owns the Hop. Its address is unchanged, so the pointers given to
    // libcurl above still hold.
    hops.emplace(easy, std::move(hop));
    if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      // The handle was not accepted, so no completion will come for it; the Hop is taken back and
      // its failure reported here.
      auto failed = std::move(hops[easy]);
      hops.erase(easy);
      curl_easy_cleanup(easy);
      complete(*failed, transfer_failure(curl_multi_strerror(mc)));
    }
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::make(asio::any_io_executor executor, TlsSettings tls) {
  if (auto r = detail::ensure_curl_ready(); !r) return fail(r.error());
  auto impl = std::make_shared<Impl>(std::move(executor));
  if (!tls.extra_roots_pem.empty()) {
    auto roots = detail::ExtraRoots::parse(tls.extra_roots_pem);
    if (!roots) return fail(roots.error());
    impl->roots = std::move(*roots);
  }
  impl->multi = curl_multi_init();
  if (!impl->multi) return fail("could not set up the HTTP client");
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  // A raw pointer is enough, since Impl cleans up the multi handle in its own destructor.
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

namespace {

// Turns start into an Asio operation for a completion token. The request is set up on the strand,
// while the result arrives on the handler's own executor, or on the strand if it has none.
template <class Token>
auto async_hop(std::shared_ptr<Client::Impl> impl, HopParams params, Token&& token) {
  return asio::async_initiate<Token, void(HopOutcome)>(
      [](auto handler, std::shared_ptr<Client::Impl> impl, HopParams params) {
        // Copied out first because impl is moved into the dispatched function.
        auto strand = impl->strand;
        auto ex = asio::get_associated_executor(handler, strand);
        std::move_only_function<void(HopOutcome)> done = [h = std::move(handler), ex](HopOutcome outcome) mutable {
          // Posted and not called directly, so the resumed coroutine does not run inside finish
          // while act is still going through libcurl's messages.
          asio::post(ex, [h = std::move(h), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
        };
        asio::dispatch(strand, [impl = std::move(impl), params = std::move(params), done = std::move(done)]() mutable {
          impl->start(std::move(params), std::move(done));
        });
      },
      token, std::move(impl), std::move(params));
}

}  // namespace

// Makes one request per address, with chain holding the addresses so far for the policy to judge.
// The reader is called on the client's strand and must live until the coroutine ends. The loop
// sets no limit on redirects itself; that is up to the policy and the total timeout.
asio::awaitable<GetResult> Client::get(std::string url, GetOptions options, BodyReader& reader) {
  std::vector<std::string> chain{std::move(url)};
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Without a policy, redirects are not intercepted, and a 3xx response goes to the reader.
    HopParams params{chain.back(), options.connect_timeout, {}, static_cast<bool>(options.redirect_policy), &reader};
    if (options.total_timeout > 0ms) {
      const auto used =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The total covers the whole chain: of 30 s, with 12 s used, the next request gets 18 s.
      // Stopping at equality matters, because a remainder of zero would mean no timeout to
      // libcurl.
      if (used >= options.total_timeout) {
        co_return std::unexpected(GetError{GetError::Kind::transfer, Error("operation timed out")});
      }
      params.timeout = options.total_timeout - used;
    }
    auto impl = impl_;
    HopOutcome outcome = co_await async_hop(std::move(impl), std::move(params), asio::use_awaitable);
    switch (outcome.kind) {
      case HopOutcome::Kind::done: co_return GetResult{};
      case HopOutcome::Kind::failed: co_return std::unexpected(std::move(outcome.error));
      case HopOutcome::Kind::redirect:
        if (auto follow = options.redirect_policy(chain, outcome.redirect_url); !follow) {
          co_return std::unexpected(GetError{GetError::Kind::transfer, follow.error()});
        }
        chain.push_back(std::move(outcome.redirect_url));
        break;
    }
  }
}

namespace {

/// "4 MiB", "64 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
  // Uses a larger unit where it divides evenly, so the text is exact: 1572864 gives "1536 KiB",
  // and 1536 gives "1536 bytes".
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

/// Keeps a whole answer up to its limit; its only failure is a body past the limit.
struct Collector final : BodyReader {
  explicit Collector(std::size_t limit) : limit(limit) {}
  std::size_t limit;
  int status = 0;
  std::string body;
  Result<void> on_head(const ResponseHead& head) override {
    status = head.status;
    // Refuses by the declared length, before any of the body is stored. Answers without a length
    // are checked piece by piece.
    if (head.content_length && *head.content_length > limit) return too_large();
    return {};
  }
  Result<void> on_piece(std::span<const std::uint8_t> piece) override {
    // body never grows past limit, so the subtraction cannot wrap, whereas adding the sizes might.
    // With a limit of 10 and 8 bytes held, a piece of 3 is refused and one of 2 still fits.
    if (piece.size() > limit - body.size()) return too_large();
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  Result<void> too_large() const { return fail("the answer is larger than " + size_text(limit)); }
};

}  // namespace

asio::awaitable<Result<Response>> Client::request(Request request) {
  // Lives in the coroutine's frame and so outlasts the transfer that writes to it.
  Collector collector(request.body_limit);
  // The false turns interception off: a 3xx is returned to the caller as the answer, with its own
  // status and body.
  HopParams params{std::move(request.url), request.connect_timeout, request.total_timeout, false, &collector};
  params.method = std::move(request.method);
  params.headers = std::move(request.headers);
  params.body = std::move(request.body);
  params.user_agent = std::move(request.user_agent);
  auto impl = impl_;
  HopOutcome outcome = co_await async_hop(std::move(impl), std::move(params), asio::use_awaitable);
  switch (outcome.kind) {
    case HopOutcome::Kind::done: co_return Response{collector.status, std::move(collector.body), std::nullopt};
    case HopOutcome::Kind::failed:
      // A body past the limit is no answer at all; a body cut short by the transfer is one.
      if (outcome.head_given && outcome.error.kind == GetError::Kind::transfer) {
        co_return Response{collector.status, std::move(collector.body), outcome.error.error};
      }
      // Reached when the collector refused the size, or when the transfer failed before there was
      // a head and thus no status to return.
      co_return fail(std::move(outcome.error.error));
    case HopOutcome::Kind::redirect: break;  // not intercepted here
  }
  co_return fail("unexpected redirect");
}

}  // namespace tw::http
