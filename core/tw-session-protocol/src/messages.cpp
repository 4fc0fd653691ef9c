/*
 * Turns control messages into JSON text and back, and host messages into a one-line debug text.
 * Both run from the descriptions in json.hpp, so a new field needs no code here as long as
 * debug_value has an overload for its type. Debug output recurses: debug_record prints each member
 * through debug_value, which returns to debug_record for nested records.
 */
#include "tw/session/protocol/messages.hpp"

#include "json.hpp"

namespace tw::session {

// Appends without clearing, which write_msg relies on to keep its four length bytes in front.
void serialize_viewer_msg(std::string& out, const ViewerMsg& msg) { json::append_text(out, msg); }
void serialize_host_msg(std::string& out, const HostMsg& msg) { json::append_text(out, msg); }
void serialize_permissions(std::string& out, const Permissions& p) { json::append_text(out, p); }
void serialize_monitor_info(std::string& out, const MonitorInfo& m) { json::append_text(out, m); }

Result<ViewerMsg> deserialize_viewer_msg(std::string_view body) { return json::from_text<ViewerMsg>(body); }
Result<HostMsg> deserialize_host_msg(std::string_view body) { return json::from_text<HostMsg>(body); }
Result<Permissions> deserialize_permissions(std::string_view body) { return json::from_text<Permissions>(body); }
Result<MonitorInfo> deserialize_monitor_info(std::string_view body) { return json::from_text<MonitorInfo>(body); }

namespace {

// Integer members must be exactly std::uint32_t: a std::uint16_t would convert equally well to
// this overload and to the bool one, and the call would be ambiguous.
void debug_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, const std::string& v) { json::append_debug_string(out, v); }
// Declared ahead because the templates below find these by ordinary lookup; argument-dependent
// lookup does not reach into an unnamed namespace.
void debug_value(std::string& out, const Permissions& p);
void debug_value(std::string& out, const MonitorInfo& m);
template <class T>
void debug_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    debug_value(out, list[i]);
  }
  out += ']';
}

// `Name { a: 1, b: "x" }`, or the name alone without members.
template <class T>
void debug_record(std::string& out, const T& v) {
  constexpr auto& d = json::detail::desc_of<T>;
  out += d.name;
  // The >> closes both template lists and leaves a comparison with 0.
  if constexpr (std::tuple_size_v < decltype(d.fields) >> 0) {
    out += " { ";
    bool first = true;
    // The comma fold runs left to right, so members print in table order.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out += ", ";
                first = false;
                out += f.key;
                out += ": ";
                debug_value(out, v.*(f.member));
              }(),
              ...);
        },
        d.fields);
    out += " }";
  }
}

void debug_value(std::string& out, const Permissions& p) { debug_record(out, p); }
void debug_value(std::string& out, const MonitorInfo& m) { debug_record(out, m); }

}  // namespace

std::string host_msg_debug_text(const HostMsg& msg) {
  std::string out;
  std::visit([&](const auto& m) { debug_record(out, m); }, msg.value);
  return out;
}

}  // namespace tw::session
