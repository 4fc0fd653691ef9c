/*
 * Carries engine news to the front end as plain value structs, one per kind of event, wrapped in a
 * single variant so that a queue can hold them in the order they happened. The `json_type`
 * overloads map each struct's members to JSON keys, and the overload for `EngineEvent` adds the
 * kind's name, so `serialize_engine_events` can turn a mixed batch into one array. A new kind
 * needs four matching edits: the struct, its `json_type`, its place in the variant and its name at
 * the same position in the tag list.
 */
#pragma once
/// What the front end learns without asking: the engine's events, queued in the `EventLog` until
/// the front end drains it, and their JSON form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/engine/permissions.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/transfer_info.hpp"

namespace tw::engine {

namespace event {

/// A viewer session runs; sizes are the host's picture, the flags its grants.
struct SessionStarted {
  std::string id;
  std::string peer_name;
  std::string peer_id;
  std::string mode;  ///< "full" or "view"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t monitors = 0;
  // The flags cover four of the six members of `Permissions`; `screen` and `audio` have no
  // counterpart here, so the front end cannot learn those two grants from this event.
  bool can_input = false;
  bool can_clipboard = false;
  bool can_files = false;
  bool can_restart = false;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
/// Figures of a viewer session, every 500 ms.
struct SessionStats {
  std::string id;
  std::string path;  ///< "connecting", "lan", "direct" or "relay"
  std::uint32_t rtt_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SessionStats&, const SessionStats&) = default;
};
// Has the same fields as `HostSessionEnded`; only the type, and the "t" value in JSON, tells the
// viewer's side from the host's.
struct SessionEnded {
  std::string id;
  std::string reason;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
/// A connect request (`request` as `Engine::connect` returned it) failed.
struct ConnectFailed {
  std::string request;
  std::string code;
  std::string message;
  friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
};
/// Someone asks to connect to this PC; the user answers with the request id.
struct Incoming {
  std::string request;
  std::string peer_name;
  std::string peer_id;
  std::string peer_os;
  // Optional rather than an empty string, so that "not known" reaches the front end as null and
  // stays distinct from a known but empty value.
  std::optional<std::string> peer_place;
  std::optional<std::string> verified_email;
  bool in_address_book = false;
  // A span of whole seconds, not a point in time, so it means nothing without the moment the event
  // was made. In this unit the default `incoming_answer_limit` of 30'000 ms would be 30.
  std::uint64_t expires_in_secs = 0;
  // Absent (null) differs from a present `Permissions` with all members false: the first says
  // there is no preset, the second is a preset that grants nothing.
  std::optional<Permissions> preset;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};
// Carries the request id alone, so the front end must have kept the id from `Incoming` to know
// which prompt is meant.
struct IncomingCancelled {
  std::string request;
  friend bool operator==(const IncomingCancelled&, const IncomingCancelled&) = default;
};
// The hosting side's counterpart of `SessionStarted`; it leaves out the picture size, the monitors
// and the grant flags.
struct HostSessionStarted {
  std::string id;
  std::string peer_name;
  std::string peer_id;
  std::string mode;
  friend bool operator==(const HostSessionStarted&, const HostSessionStarted&) = default;
};
struct HostSessionEnded {
  std::string id;
  std::string reason;
  friend bool operator==(const HostSessionEnded&, const HostSessionEnded&) = default;
};
/// The whole transfer list.
struct Transfers {
  // A full snapshot and not a change to an earlier list, so an empty vector means that no
  // transfers are listed.
  std::vector<TransferInfo> items;
  friend bool operator==(const Transfers&, const Transfers&) = default;
};
struct Chat {
  std::string id;
  std::string from;  ///< "me" or "them"
  std::string text;
  std::uint64_t ts = 0;  ///< Unix seconds
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct HostRestarting {
  std::string id;
  friend bool operator==(const HostRestarting&, const HostRestarting&) = default;
};
// Keyed by `remote_id` and not by the session `id` that most other events carry, so the two must
// not be matched against each other.
struct Reconnecting {
  std::string remote_id;
  std::uint32_t attempt = 0;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct ReconnectFailed {
  std::string remote_id;
  friend bool operator==(const ReconnectFailed&, const ReconnectFailed&) = default;
};
// One kind serves both directions: `on` gives the state after the change, so no separate "off"
// event exists.
struct Privacy {
  std::string id;
  bool on = false;
  friend bool operator==(const Privacy&, const Privacy&) = default;
};
/// Reserved for a system service's state; nothing queues it.
struct Service {
  bool installed = false;
  bool running = false;
  friend bool operator==(const Service&, const Service&) = default;
};
/// A recording started or stopped; on a stop, why it stopped early and the saved file.
struct Recording {
  // The session's id, not the recording's: `recorder_thread` fills it from the session id of its
  // context.
  std::string id;
  bool on = false;
  std::optional<std::string> reason;
  // Can be absent on a stop as well, since `Recorder::finish` yields nothing when no access unit
  // was ever accepted.
  std::optional<RecordingInfo> recording;
  friend bool operator==(const Recording&, const Recording&) = default;
};
/// A viewer started or stopped recording a session hosted here.
struct HostRecording {
  std::string id;
  bool on = false;
  friend bool operator==(const HostRecording&, const HostRecording&) = default;
};

}  // namespace event

/// One event for the front end; the alternatives in the order of their kinds.
struct EngineEvent {
  // The order is tied to the tag names in `json_type` below, which are matched by position. A
  // default-constructed event holds the first alternative, a `SessionStarted` with empty strings
  // and zeros.
  std::variant<event::SessionStarted, event::SessionStats, event::SessionEnded, event::ConnectFailed, event::Incoming,
               event::IncomingCancelled, event::HostSessionStarted, event::HostSessionEnded, event::Transfers,
               event::Chat, event::HostRestarting, event::Reconnecting, event::ReconnectFailed, event::Privacy,
               event::Service, event::Recording, event::HostRecording>
      value;
  // Variant comparison looks at the alternative first, so `SessionEnded{"a", "b"}` and
  // `HostSessionEnded{"a", "b"}` are unequal although their fields agree.
  friend bool operator==(const EngineEvent&, const EngineEvent&) = default;
};

/// A compact JSON array: one object per event, "t" (the kind) first, then its fields in order,
/// absent optional fields as null.
std::string serialize_engine_events(std::span<const EngineEvent> events);

// The JSON forms.

namespace event {

// These overloads sit in `event` because argument-dependent lookup through `Tag<SessionStarted>`
// searches the namespace of the tagged type; moved elsewhere, an unqualified call would no longer
// find them.
constexpr auto json_type(json::Tag<SessionStarted>) {
  using json::field;
  using E = SessionStarted;
  // The order of the `field` calls is the order of the keys in the JSON. The keys are separate
  // strings, so renaming a member leaves the output unchanged, while a member added to the struct
  // but not listed here is silently left out.
  return json::record<E>("SessionStarted", field("id", &E::id), field("peer_name", &E::peer_name),
                         field("peer_id", &E::peer_id), field("mode", &E::mode), field("width", &E::width),
                         field("height", &E::height), field("monitors", &E::monitors),
                         field("can_input", &E::can_input), field("can_clipboard", &E::can_clipboard),
                         field("can_files", &E::can_files), field("can_restart", &E::can_restart));
}
constexpr auto json_type(json::Tag<SessionStats>) {
  using json::field;
  using E = SessionStats;
  return json::record<E>("SessionStats", field("id", &E::id), field("path", &E::path), field("rtt_ms", &E::rtt_ms),
                         field("fps", &E::fps), field("width", &E::width), field("height", &E::height));
}
constexpr auto json_type(json::Tag<SessionEnded>) {
  using json::field;
  return json::record<SessionEnded>("SessionEnded", field("id", &SessionEnded::id),
                                    field("reason", &SessionEnded::reason));
}
constexpr auto json_type(json::Tag<ConnectFailed>) {
  using json::field;
  using E = ConnectFailed;
  return json::record<E>("ConnectFailed", field("request", &E::request), field("code", &E::code),
                         field("message", &E::message));
}
constexpr auto json_type(json::Tag<Incoming>) {
  using json::field;
  using E = Incoming;
  // `preset` becomes a nested object through the `json_type` of `Permissions`, so a change to that
  // record's keys also changes this event.
  return json::record<E>("Incoming", field("request", &E::request), field("peer_name", &E::peer_name),
                         field("peer_id", &E::peer_id), field("peer_os", &E::peer_os),
                         field("peer_place", &E::peer_place), field("verified_email", &E::verified_email),
                         field("in_address_book", &E::in_address_book), field("expires_in_secs", &E::expires_in_secs),
                         field("preset", &E::preset));
}
constexpr auto json_type(json::Tag<IncomingCancelled>) {
  using json::field;
  return json::record<IncomingCancelled>("IncomingCancelled", field("request", &IncomingCancelled::request));
}
constexpr auto json_type(json::Tag<HostSessionStarted>) {
  using json::field;
  using E = HostSessionStarted;
  return json::record<E>("HostSessionStarted", field("id", &E::id), field("peer_name", &E::peer_name),
                         field("peer_id", &E::peer_id), field("mode", &E::mode));
}
constexpr auto json_type(json::Tag<HostSessionEnded>) {
  using json::field;
  return json::record<HostSessionEnded>("HostSessionEnded", field("id", &HostSessionEnded::id),
                                        field("reason", &HostSessionEnded::reason));
}
constexpr auto json_type(json::Tag<Transfers>) {
  using json::field;
  // The elements need a JSON form of their own, which must be visible for `TransferInfo` wherever
  // this record is used.
  return json::record<Transfers>("Transfers", field("items", &Transfers::items));
}
constexpr auto json_type(json::Tag<Chat>) {
  using json::field;
  return json::record<Chat>("Chat", field("id", &Chat::id), field("from", &Chat::from), field("text", &Chat::text),
                            field("ts", &Chat::ts));
}
constexpr auto json_type(json::Tag<HostRestarting>) {
  using json::field;
  return json::record<HostRestarting>("HostRestarting", field("id", &HostRestarting::id));
}
constexpr auto json_type(json::Tag<Reconnecting>) {
  using json::field;
  return json::record<Reconnecting>("Reconnecting", field("remote_id", &Reconnecting::remote_id),
                                    field("attempt", &Reconnecting::attempt));
}
constexpr auto json_type(json::Tag<ReconnectFailed>) {
  using json::field;
  return json::record<ReconnectFailed>("ReconnectFailed", field("remote_id", &ReconnectFailed::remote_id));
}
constexpr auto json_type(json::Tag<Privacy>) {
  using json::field;
  return json::record<Privacy>("Privacy", field("id", &Privacy::id), field("on", &Privacy::on));
}
constexpr auto json_type(json::Tag<Service>) {
  using json::field;
  return json::record<Service>("Service", field("installed", &Service::installed), field("running", &Service::running));
}
constexpr auto json_type(json::Tag<Recording>) {
  using json::field;
  using E = Recording;
  // `reason` and `recording` are written as null when absent, so a start event still shows all
  // four keys to the front end.
  return json::record<E>("Recording", field("id", &E::id), field("on", &E::on), field("reason", &E::reason),
                         field("recording", &E::recording));
}
constexpr auto json_type(json::Tag<HostRecording>) {
  using json::field;
  return json::record<HostRecording>("HostRecording", field("id", &HostRecording::id), field("on", &HostRecording::on));
}

}  // namespace event

// Stands outside `event` since `EngineEvent` itself does, which is where lookup through its tag
// searches.
constexpr auto json_type(json::Tag<EngineEvent>) {
  // Names pair with the variant's alternatives by position: `Chat` is the tenth type and "chat"
  // the tenth name. Swapping two names would still compile and send events under the wrong kind,
  // so change both lists together. "service" must stay as long as `Service` is in the variant,
  // even though nothing queues it. For example, `Privacy{"s1", true}` gives
  // {"t":"privacy","id":"s1","on":true}.
  return json::tagged(&EngineEvent::value, "t", "EngineEvent", "session-started", "session-stats", "session-ended",
                      "connect-failed", "incoming", "incoming-cancelled", "host-session-started", "host-session-ended",
                      "transfers", "chat", "host-restarting", "reconnecting", "reconnect-failed", "privacy", "service",
                      "recording", "host-recording");
}

}  // namespace tw::engine
