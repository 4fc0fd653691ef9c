#pragma once
/// The control messages of a session: `ViewerMsg` (viewer to host) and `HostMsg` (host to viewer),
/// JSON objects tagged by "t", with `Permissions`, `MonitorInfo` and `InputEvent` (tagged by "k")
/// inside. Each family is a struct holding a std::variant; the alternatives are named inside it
/// (`ViewerMsg::Hello`, `HostMsg::Welcome`, `InputEvent::Key`), declared in wire order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/session/protocol/monitor.hpp"
#include "tw/session/protocol/permissions.hpp"

namespace tw::session {

/// The only `Hello` version a host accepts.
inline constexpr std::uint32_t kProtocolVersion = 1;

namespace input_event {
/// Absolute pointer position across the shown monitor, 0..65535 on both axes.
struct MouseMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
/// 0 left, 1 right, 2 middle, 3 X1, 4 X2 (higher values travel but are ignored).
struct Button {
  std::uint8_t button = 0;
  bool down = false;
  friend bool operator==(const Button&, const Button&) = default;
};
/// Wheel units, 120 per notch.
struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  std::uint16_t scancode = 0;
  bool extended = false;
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string s;
  friend bool operator==(const Text&, const Text&) = default;
};
}  // namespace input_event

/// One input action of the viewer's user.
struct InputEvent {
  using MouseMove = input_event::MouseMove;
  using Button = input_event::Button;
  using Wheel = input_event::Wheel;
  using Key = input_event::Key;
  using Text = input_event::Text;
  std::variant<MouseMove, Button, Wheel, Key, Text> value;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

namespace viewer_msg {
struct Hello {
  std::uint32_t v = 0;
  std::string ticket;
  std::string session_id;
  friend bool operator==(const Hello&, const Hello&) = default;
};
/// Base64 text of the first password-exchange message.
struct PakeStart {
  std::string request;
  friend bool operator==(const PakeStart&, const PakeStart&) = default;
};
struct PakeFinish {
  std::string finalization;
  friend bool operator==(const PakeFinish&, const PakeFinish&) = default;
};
struct SelectMonitor {
  std::uint32_t monitor = 0;
  friend bool operator==(const SelectMonitor&, const SelectMonitor&) = default;
};
struct RequestKeyframe {
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
struct SetQuality {
  std::string preset;
  std::uint32_t max_fps = 0;
  friend bool operator==(const SetQuality&, const SetQuality&) = default;
};
struct Clipboard {
  std::string text;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Restart {
  friend bool operator==(const Restart&, const Restart&) = default;
};
struct SetPrivacy {
  bool on = false;
  friend bool operator==(const SetPrivacy&, const SetPrivacy&) = default;
};
struct SetRecording {
  bool on = false;
  friend bool operator==(const SetRecording&, const SetRecording&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
}  // namespace viewer_msg

struct ViewerMsg {
  using Hello = viewer_msg::Hello;
  using PakeStart = viewer_msg::PakeStart;
  using PakeFinish = viewer_msg::PakeFinish;
  using Input = InputEvent;
  using SelectMonitor = viewer_msg::SelectMonitor;
  using RequestKeyframe = viewer_msg::RequestKeyframe;
  using SetQuality = viewer_msg::SetQuality;
  using Clipboard = viewer_msg::Clipboard;
  using Chat = viewer_msg::Chat;
  using Restart = viewer_msg::Restart;
  using SetPrivacy = viewer_msg::SetPrivacy;
  using SetRecording = viewer_msg::SetRecording;
  using Bye = viewer_msg::Bye;
  std::variant<Hello, PakeStart, PakeFinish, Input, SelectMonitor, RequestKeyframe, SetQuality, Clipboard, Chat,
               Restart, SetPrivacy, SetRecording, Bye>
      value;
  friend bool operator==(const ViewerMsg&, const ViewerMsg&) = default;
};

namespace host_msg {
struct PakeRequired {
  friend bool operator==(const PakeRequired&, const PakeRequired&) = default;
};
struct PakeResponse {
  std::string response;
  friend bool operator==(const PakeResponse&, const PakeResponse&) = default;
};
struct Welcome {
  Permissions permissions;
  std::vector<MonitorInfo> monitors;
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Reject {
  std::string reason;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Denied {
  std::string feature;
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Clipboard {
  std::string text;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct MonitorChanged {
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorChanged&, const MonitorChanged&) = default;
};
struct Restarting {
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct PrivacyChanged {
  bool on = false;
  friend bool operator==(const PrivacyChanged&, const PrivacyChanged&) = default;
};
struct RecordingChanged {
  bool on = false;
  friend bool operator==(const RecordingChanged&, const RecordingChanged&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
}  // namespace host_msg

struct HostMsg {
  using PakeRequired = host_msg::PakeRequired;
  using PakeResponse = host_msg::PakeResponse;
  using Welcome = host_msg::Welcome;
  using Reject = host_msg::Reject;
  using Denied = host_msg::Denied;
  using Clipboard = host_msg::Clipboard;
  using Chat = host_msg::Chat;
  using MonitorChanged = host_msg::MonitorChanged;
  using Restarting = host_msg::Restarting;
  using PrivacyChanged = host_msg::PrivacyChanged;
  using RecordingChanged = host_msg::RecordingChanged;
  using Bye = host_msg::Bye;
  std::variant<PakeRequired, PakeResponse, Welcome, Reject, Denied, Clipboard, Chat, MonitorChanged, Restarting,
               PrivacyChanged, RecordingChanged, Bye>
      value;
  friend bool operator==(const HostMsg&, const HostMsg&) = default;
};

/// Append the compact JSON text ("t" first, members in declaration order).
void serialize_viewer_msg(std::string& out, const ViewerMsg& msg);
void serialize_host_msg(std::string& out, const HostMsg& msg);
void serialize_permissions(std::string& out, const Permissions& p);
void serialize_monitor_info(std::string& out, const MonitorInfo& m);

/// Decode one JSON text; the error is the reader's text (positions where the text was scanned).
Result<ViewerMsg> deserialize_viewer_msg(std::string_view body);
Result<HostMsg> deserialize_host_msg(std::string_view body);
Result<Permissions> deserialize_permissions(std::string_view body);
Result<MonitorInfo> deserialize_monitor_info(std::string_view body);

/// The form in which the viewer names an unexpected message, e.g.
/// `MonitorChanged { monitor: 1, width: 2560, height: 1440 }`.
std::string host_msg_debug_text(const HostMsg& msg);

}  // namespace tw::session
