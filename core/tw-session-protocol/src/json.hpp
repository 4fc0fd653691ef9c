/*
 * Describes each control message to the JSON code as a constexpr value that pairs wire names with
 * member pointers. The json_type overloads stand in the namespaces of the types they describe,
 * where argument-dependent lookup on the Tag argument can find them. Records list their fields,
 * and the tagged overloads list the names of the variant's alternatives, so json::append_text and
 * json::from_text can work in both directions from one description. Renaming or reordering an
 * entry changes the wire format for both sides at once.
 */
#pragma once
// Field tables of the control messages: wire order of members and variants.

#include "tw/common/json.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::session {

// The order also fixes the array form, in which [0,"A",1920,1080,true] fills index, name, width,
// height and primary by position.
constexpr auto json_type(tw::json::Tag<MonitorInfo>) {
  using tw::json::field;
  return tw::json::record<MonitorInfo>("MonitorInfo", field("index", &MonitorInfo::index),
                                       field("name", &MonitorInfo::name), field("width", &MonitorInfo::width),
                                       field("height", &MonitorInfo::height), field("primary", &MonitorInfo::primary));
}

namespace input_event {
// Yields only x and y; the "k" tag in front of them comes from the InputEvent description.
constexpr auto json_type(json::Tag<MouseMove>) {
  return json::record<MouseMove>("MouseMove", json::field("x", &MouseMove::x), json::field("y", &MouseMove::y));
}
constexpr auto json_type(json::Tag<Button>) {
  return json::record<Button>("Button", json::field("button", &Button::button), json::field("down", &Button::down));
}
constexpr auto json_type(json::Tag<Wheel>) {
  return json::record<Wheel>("Wheel", json::field("dx", &Wheel::dx), json::field("dy", &Wheel::dy));
}
// With the array form the two booleans are told apart by position alone, so swapping extended and
// down here would still decode but exchange their values.
constexpr auto json_type(json::Tag<Key>) {
  return json::record<Key>("Key", json::field("scancode", &Key::scancode), json::field("extended", &Key::extended),
                           json::field("down", &Key::down));
}
constexpr auto json_type(json::Tag<Text>) { return json::record<Text>("Text", json::field("s", &Text::s)); }
}  // namespace input_event

// Names pair with the alternatives of InputEvent::value by position, so this list and the variant
// must change together. The tag may also arrive as that position: "k":3 selects Key, and a name
// inserted before it would shift the number.
constexpr auto json_type(json::Tag<InputEvent>) {
  return json::tagged(&InputEvent::value, "k", "InputEvent", "MouseMove", "Button", "Wheel", "Key", "Text");
}

namespace viewer_msg {
// Encodes as {"t":"Hello","v":1,"ticket":"tk","session_id":"s"}, with the tag first and then the
// fields in this order.
constexpr auto json_type(json::Tag<Hello>) {
  return json::record<Hello>("Hello", json::field("v", &Hello::v), json::field("ticket", &Hello::ticket),
                             json::field("session_id", &Hello::session_id));
}
constexpr auto json_type(json::Tag<PakeStart>) {
  return json::record<PakeStart>("PakeStart", json::field("request", &PakeStart::request));
}
constexpr auto json_type(json::Tag<PakeFinish>) {
  return json::record<PakeFinish>("PakeFinish", json::field("finalization", &PakeFinish::finalization));
}
constexpr auto json_type(json::Tag<SelectMonitor>) {
  return json::record<SelectMonitor>("SelectMonitor", json::field("monitor", &SelectMonitor::monitor));
}
// A record without fields leaves just the tag on the wire, {"t":"RequestKeyframe"}; its array form
// accepts no elements after the name.
constexpr auto json_type(json::Tag<RequestKeyframe>) { return json::record<RequestKeyframe>("RequestKeyframe"); }
constexpr auto json_type(json::Tag<SetQuality>) {
  return json::record<SetQuality>("SetQuality", json::field("preset", &SetQuality::preset),
                                  json::field("max_fps", &SetQuality::max_fps));
}
constexpr auto json_type(json::Tag<Clipboard>) {
  return json::record<Clipboard>("Clipboard", json::field("text", &Clipboard::text));
}
constexpr auto json_type(json::Tag<Chat>) { return json::record<Chat>("Chat", json::field("text", &Chat::text)); }
constexpr auto json_type(json::Tag<Restart>) { return json::record<Restart>("Restart"); }
constexpr auto json_type(json::Tag<SetPrivacy>) {
  return json::record<SetPrivacy>("SetPrivacy", json::field("on", &SetPrivacy::on));
}
constexpr auto json_type(json::Tag<SetRecording>) {
  return json::record<SetRecording>("SetRecording", json::field("on", &SetRecording::on));
}
constexpr auto json_type(json::Tag<Bye>) { return json::record<Bye>("Bye"); }
}  // namespace viewer_msg

// The "Input" alternative is itself a tagged type, so its tag and members are laid flat beside the
// outer one, as in {"t":"Input","k":"Text","s":"hello"}. The inner tag needs a key other than "t"
// for this, or the two would collide.
constexpr auto json_type(json::Tag<ViewerMsg>) {
  return json::tagged(&ViewerMsg::value, "t", "ViewerMsg", "Hello", "PakeStart", "PakeFinish", "Input", "SelectMonitor",
                      "RequestKeyframe", "SetQuality", "Clipboard", "Chat", "Restart", "SetPrivacy", "SetRecording",
                      "Bye");
}

namespace host_msg {
constexpr auto json_type(json::Tag<PakeRequired>) { return json::record<PakeRequired>("PakeRequired"); }
constexpr auto json_type(json::Tag<PakeResponse>) {
  return json::record<PakeResponse>("PakeResponse", json::field("response", &PakeResponse::response));
}
// Both permissions and monitors nest further records, so their own descriptions decide the text
// inside them.
constexpr auto json_type(json::Tag<Welcome>) {
  using json::field;
  return json::record<Welcome>("Welcome", field("permissions", &Welcome::permissions),
                               field("monitors", &Welcome::monitors), field("monitor", &Welcome::monitor),
                               field("width", &Welcome::width), field("height", &Welcome::height),
                               field("fps", &Welcome::fps));
}
constexpr auto json_type(json::Tag<Reject>) {
  return json::record<Reject>("Reject", json::field("reason", &Reject::reason));
}
constexpr auto json_type(json::Tag<Denied>) {
  return json::record<Denied>("Denied", json::field("feature", &Denied::feature));
}
// A type apart from viewer_msg::Clipboard, so a field added to one direction does not appear in
// the other.
constexpr auto json_type(json::Tag<Clipboard>) {
  return json::record<Clipboard>("Clipboard", json::field("text", &Clipboard::text));
}
constexpr auto json_type(json::Tag<Chat>) { return json::record<Chat>("Chat", json::field("text", &Chat::text)); }
constexpr auto json_type(json::Tag<MonitorChanged>) {
  using json::field;
  return json::record<MonitorChanged>("MonitorChanged", field("monitor", &MonitorChanged::monitor),
                                      field("width", &MonitorChanged::width), field("height", &MonitorChanged::height));
}
constexpr auto json_type(json::Tag<Restarting>) { return json::record<Restarting>("Restarting"); }
constexpr auto json_type(json::Tag<PrivacyChanged>) {
  return json::record<PrivacyChanged>("PrivacyChanged", json::field("on", &PrivacyChanged::on));
}
constexpr auto json_type(json::Tag<RecordingChanged>) {
  return json::record<RecordingChanged>("RecordingChanged", json::field("on", &RecordingChanged::on));
}
constexpr auto json_type(json::Tag<Bye>) { return json::record<Bye>("Bye"); }
}  // namespace host_msg

// The names must keep the order of the alternatives in HostMsg::value. The same order appears in
// the "expected one of" text for an unknown tag.
constexpr auto json_type(json::Tag<HostMsg>) {
  return json::tagged(&HostMsg::value, "t", "HostMsg", "PakeRequired", "PakeResponse", "Welcome", "Reject", "Denied",
                      "Clipboard", "Chat", "MonitorChanged", "Restarting", "PrivacyChanged", "RecordingChanged", "Bye");
}

}  // namespace tw::session
