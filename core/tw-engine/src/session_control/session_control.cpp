/*
 * Turns the page's live-session commands into requests on a viewer session or into lines for a
 * hosted session's chat queue. Each viewer command receives the result of a lookup, hands back the
 * lookup's error unchanged if there is one, and otherwise moves the session pointer into the
 * awaited session call. Session failures pass through one helper that makes them page text. Chat
 * differs: its text is checked before the lookup is considered, and a sent line is also pushed as
 * an event.
 */
#include "session_control/session_control.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "events/event_log.hpp"
#include "tw/engine/events.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using SessionResult = std::expected<void, session::SessionError>;

// The session failure as the page shows it ("transport: session closed").
Result<void> shown(const SessionResult& r) {
  if (!r) return std::unexpected(session::error_text(r.error()));
  return {};
}

// ICU's decoding macros give a negative value for malformed UTF-8. The sign test makes such bytes
// count as text, so trimming stops at them and they stay in the message.
bool white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

asio::awaitable<void> disconnect(ViewerLookup session,
                                 std::function<asio::awaitable<void>(std::string reason)> cleanup) {
  // A failed lookup skips only the leave step. The clean-up runs either way, and only after the
  // leave call has completed.
  if (session) {
    co_await session::viewer_leave(std::move(*session));
  }
  co_await cleanup(std::string(kYouDisconnected));
}

Result<void> send_sas(std::string_view) { return fail(std::string(kSasNeedsService)); }

asio::awaitable<Result<void>> set_quality(ViewerLookup session, std::string preset, std::uint32_t max_fps) {
  if (!session) co_return std::unexpected(session.error());
  co_return shown(co_await session::viewer_set_quality(std::move(*session), std::move(preset), max_fps));
}

asio::awaitable<Result<void>> select_monitor(ViewerLookup session, std::uint32_t monitor) {
  if (!session) co_return std::unexpected(session.error());
  co_return shown(co_await session::viewer_select_monitor(std::move(*session), monitor));
}

asio::awaitable<Result<void>> restart_remote(ViewerLookup session) {
  if (!session) co_return std::unexpected(session.error());
  co_return shown(co_await session::viewer_restart(std::move(*session)));
}

asio::awaitable<Result<void>> set_privacy(ViewerLookup session, bool on) {
  if (!session) co_return std::unexpected(session.error());
  co_return shown(co_await session::viewer_set_privacy(std::move(*session), on));
}

// Moves two byte offsets inwards by whole code points, so a multi-byte space is removed entirely
// or not at all. For two spaces, "hi" and one space, the length is 5, begin stops at 2 and end at
// 4, which leaves "hi".
Result<std::string> chat_text(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Passing begin as the lower bound keeps the backward step from reading into the part already
    // trimmed.
    U8_PREV(s, begin, prev, c);
    if (!white_space(c)) break;
    end = prev;
  }
  if (end == begin) return fail(std::string(kEmptyMessage));
  // The limit applies to the trimmed text and counts bytes, so accented letters or emoji use up
  // more than one each.
  if (std::size_t(end - begin) > session::kChatLimit) return fail(std::string(kMessageTooLong));
  return std::string(text.substr(std::size_t(begin), std::size_t(end - begin)));
}

asio::awaitable<Result<void>> chat_send(ViewerLookup viewer, HostChatLookup host, EventLog& events, std::string id,
                                        std::string text, std::uint64_t now) {
  auto trimmed = chat_text(text);
  if (!trimmed) co_return std::unexpected(trimmed.error());
  // A viewer session wins if both lookups succeed. The text is passed on without being moved from,
  // because the event below still needs it.
  if (viewer) {
    auto sent = shown(co_await session::viewer_chat(std::move(*viewer), *trimmed));
    if (!sent) co_return sent;
  } else if (host) {
    if (host->try_send(*trimmed) != async::TrySend::sent) co_return fail(std::string(kSessionHasEnded));
  } else {
    co_return std::unexpected(viewer.error());
  }
  events.push(EngineEvent{event::Chat{std::move(id), "me", std::move(*trimmed), now}});
  co_return Result<void>{};
}

}  // namespace tw::engine
