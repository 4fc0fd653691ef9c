/*
 * Pins down the JSON form of the control messages: which texts decode, the exact error text for
 * those that don't, the exact encoding, and the debug text. The decoding tests are tables of
 * bodies, each with either a message or an error, run through check_with. The encoding test
 * compares the text and then decodes it again, so both directions are held to the same strings.
 * kWelcome and kWelcomeText are shared by the decoding, encoding and debug tests, so a change to
 * either affects several of them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/testing/expect_result.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::session {
namespace {

using VM = ViewerMsg;
using HM = HostMsg;
using IE = InputEvent;

// Lists the names in the order of the ViewerMsg table, because the decoder's error prints them in
// that order. A new message type has to be added here at the same position.
constexpr const char* kViewerNames =
    "`Hello`, `PakeStart`, `PakeFinish`, `Input`, `SelectMonitor`, `RequestKeyframe`, `SetQuality`, `Clipboard`, "
    "`Chat`, `Restart`, `SetPrivacy`, `SetRecording`, `Bye`";
// Has to follow the HostMsg table in the same way.
constexpr const char* kHostNames =
    "`PakeRequired`, `PakeResponse`, `Welcome`, `Reject`, `Denied`, `Clipboard`, `Chat`, `MonitorChanged`, "
    "`Restarting`, `PrivacyChanged`, `RecordingChanged`, `Bye`";
// The positions matter beyond the error text: counted from 0 they are the numbers accepted for
// "k", so `Key` is 3.
constexpr const char* kInputNames = "`MouseMove`, `Button`, `Wheel`, `Key`, `Text`";

/// A message body and the message it decodes to, or the whole error text.
template <class Msg>
struct Case {
  std::string body;
  // Decides which outcome is expected. When it is set, error is not looked at; when it is empty,
  // error must hold the complete text, including the position if there is one.
  std::optional<Msg> msg;
  std::string error;
};
using ViewerCase = Case<ViewerMsg>;
using HostCase = Case<HostMsg>;

// Callers name Msg explicitly, since it can't be deduced through the conversion of a vector or an
// array to std::span.
template <class Msg>
void check_with(std::span<const Case<Msg>> cases, Result<Msg> (*decode)(std::string_view)) {
  for (const auto& c : cases) {
    // Picks the expected side from the optional, so a row with a message never compares its empty
    // error text.
    const auto want = c.msg ? common::testing::Expect<Msg>(*c.msg) : common::testing::Expect<Msg>(c.error);
    common::testing::expect_result(decode(c.body), want, c.body);
  }
}

// Taking a vector lets a test pass its rows as a braced list; the temporary vector lives until the
// call returns, which covers the span made from it.
void check(const std::vector<ViewerCase>& cases) { check_with<ViewerMsg>(cases, deserialize_viewer_msg); }

// The accepted rows show what is tolerated: the tag may follow the members, unknown members are
// ignored, whitespace may surround the body, and an array may replace the object. In the Clipboard
// row the escapes d83d and de00 combine to 10000 + (3d << 10) + 200 = 1f600 in hex, which is the
// four bytes f0 9f 98 80.
TEST(ViewerMsgDecode, TagAndMembers) {
  // Whether an error carries a position depends on where it arises. Syntax errors and errors in
  // the outer tag have one: `chat` is reported at column 11, where its closing quote stands.
  // Errors in the members, such as a missing `monitor`, have none. Numbers must be written as
  // integers, so 1.0 and 1e3 are refused for a u32, as is 4294967296, one above its maximum. In
  // array form the reported length leaves out the tag: ["SelectMonitor",1,2] has length 2.
  check({
      {R"({"monitor":2,"t":"SelectMonitor"})", VM{VM::SelectMonitor{2}}, ""},
      {R"({"t":"Chat","text":"hi","extra":true})", VM{VM::Chat{"hi"}}, ""},
      {R"({"t":"Bye","reason":"x"})", VM{VM::Bye{}}, ""},
      {R"( {"t" : "Hello", "v":1, "ticket":"tk", "session_id":"s"} )", VM{VM::Hello{1, "tk", "s"}}, ""},
      {"{\"t\":\"SetQuality\",\"preset\":\"balanced\",\"max_fps\":60}\r\n\t ", VM{VM::SetQuality{"balanced", 60}}, ""},
      {R"({"t":"SetQuality","preset":"speed","max_fps":4294967295})", VM{VM::SetQuality{"speed", 4294967295u}}, ""},
      {R"({"t":"Clipboard","text":"a\u00e9\ud83d\ude00\n"})", VM{VM::Clipboard{"a\xc3\xa9\xf0\x9f\x98\x80\n"}}, ""},
      {R"(["SelectMonitor",1])", VM{VM::SelectMonitor{1}}, ""},
      {R"(["Hello",1,"tk","s"])", VM{VM::Hello{1, "tk", "s"}}, ""},
      {R"({"t":"chat","text":"hi"})",
       {},
       std::string("unknown variant `chat`, expected one of ") + kViewerNames + " at line 1 column 11"},
      {R"({"t":"SelectMonitor"})", {}, "missing field `monitor`"},
      {R"({"t":"SelectMonitor","monitor":1,"monitor":2})", {}, "duplicate field `monitor`"},
      {R"({"t":"SelectMonitor","monitor":null})", {}, "invalid type: null, expected u32"},
      {R"({"t":"SelectMonitor","monitor":1.0})", {}, "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"SelectMonitor","monitor":1e3})", {}, "invalid type: floating point `1000.0`, expected u32"},
      {R"({"t":"SelectMonitor","monitor":"1"})", {}, "invalid type: string \"1\", expected u32"},
      {R"({"t":"SetQuality","preset":"speed","max_fps":4294967296})",
       {},
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"SelectMonitor","monitor":18446744073709551616})",
       {},
       "invalid value: integer `18446744073709551616`, expected u32"},
      {R"({"t":"SetQuality","preset":"speed","max_fps":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"t":"SetQuality","preset":7,"max_fps":1})", {}, "invalid type: integer `7`, expected a string"},
      {R"({"t":"SetPrivacy","on":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"Hello","v":1,"ticket":"a\"b","session_id":5})", {}, "invalid type: integer `5`, expected a string"},
      {R"({"t":"Chat","text":"\ud800"})", {}, "unexpected end of hex escape at line 1 column 27"},
      {R"({"t":"Chat","t":"Chat","text":""})", {}, "duplicate field `t` at line 1 column 15"},
      {R"({"text":"x"})", {}, "missing field `t` at line 1 column 12"},
      {R"({"t":1})", {}, "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"("Bye")", {}, "invalid type: string \"Bye\", expected internally tagged enum ViewerMsg at line 1 column 5"},
      {R"(null)", {}, "invalid type: null, expected internally tagged enum ViewerMsg at line 1 column 4"},
      {R"({"t":"Bye"}{"t":"Bye"})", {}, "trailing characters at line 1 column 12"},
      {R"({"t":"Bye"} x)", {}, "trailing characters at line 1 column 13"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {R"({"t":"Chat","text":"hi")", {}, "EOF while parsing an object at line 1 column 23"},
      {R"({"t":"Chat",)", {}, "EOF while parsing a value at line 1 column 12"},
      {R"(["SelectMonitor"])", {}, "invalid length 0, expected struct variant ViewerMsg::SelectMonitor with 1 element"},
      {R"(["SetQuality","x"])", {}, "invalid length 1, expected struct variant ViewerMsg::SetQuality with 2 elements"},
      {R"(["SelectMonitor",1,2])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"(["Hello",1,"a","b","c"])", {}, "invalid length 4, expected 3 elements in sequence"},
      {R"(["Bye",1])", {}, "invalid length 1, expected 0 elements in sequence"},
      {R"([])", {}, "missing field `t` at line 1 column 2"},
  });
}

// Nesting counts even inside a member that is otherwise ignored, and the outer object counts as
// one level.
TEST(ViewerMsgDecode, NestingLimit) {
  // 126 arrays inside the object make 127 levels, the deepest accepted here.
  std::string ok = R"({"t":"Bye","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(deserialize_viewer_msg(ok));
  // One array more makes 128 levels. The text before the first bracket is 15 characters long, so
  // bracket 127 stands at column 15 + 127 = 142, which is where the error points.
  std::string deep = R"({"t":"Bye","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = deserialize_viewer_msg(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 142");
}

// Covers the inner tag "k", which sits in the same object as the outer "t". Unlike "t", it accepts
// a number as well as a name, so "k":0 is a MouseMove and "k":5 is out of range. The errors here
// have no position, not even the one for an unknown name, because the content is decoded after the
// outer tag has been handled.
TEST(InputEventDecode, EdgeCases) {
  const std::string unknown = std::string("unknown variant `mousemove`, expected one of ") + kInputNames;
  // Each integer width is tried at its edge: 65535 fits the u16 coordinates and 65536 does not,
  // 256 is too large for the u8 button, and the wheel takes the full i32 range. The smallest value
  // is spelled -2147483647 - 1 because 2147483648 is already beyond int before the minus applies.
  // In array form the inner tag takes the second place, and lengths count what follows it, so
  // ["Input","Key",30,true] has length 2.
  check({
      {R"({"t":"Input","x":5,"k":"MouseMove","y":7})", VM{IE{IE::MouseMove{5, 7}}}, ""},
      {R"({"t":"Input","k":"MouseMove","x":65535,"y":0})", VM{IE{IE::MouseMove{65535, 0}}}, ""},
      {R"({"t":"Input","k":"MouseMove","x":65536,"y":0})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"t":"Input","k":"MouseMove","x":-1,"y":0})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"t":"Input","k":0,"x":5,"y":7})", VM{IE{IE::MouseMove{5, 7}}}, ""},
      {R"({"t":"Input","k":3,"scancode":1,"extended":true,"down":false})", VM{IE{IE::Key{1, true, false}}}, ""},
      {R"({"t":"Input","k":5,"x":5,"y":7})", {}, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"t":"Input","k":-1,"x":5,"y":7})", {}, "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"Input","k":1.5,"x":5,"y":7})", {}, "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"t":"Input","k":true})", {}, "invalid type: boolean `true`, expected variant identifier"},
      {R"({"t":"Input","k":null})", {}, "invalid type: null, expected variant identifier"},
      {R"({"t":"Input","k":[]})", {}, "invalid type: sequence, expected variant identifier"},
      {R"({"t":"Input","k":{}})", {}, "invalid type: map, expected variant identifier"},
      {R"({"t":"Input","x":5,"y":7})", {}, "missing field `k`"},
      {R"({"t":"Input","k":"Key","k":"Key"})", {}, "duplicate field `k`"},
      {R"({"t":"Input","k":"mousemove","x":1,"y":1})", {}, unknown},
      {R"({"t":"Input","k":"Key","scancode":30,"down":true})", {}, "missing field `extended`"},
      {R"({"t":"Input","k":"Key","scancode":65536,"extended":false,"down":true})",
       {},
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"Input","k":"Button","button":7,"down":true})", VM{IE{IE::Button{7, true}}}, ""},
      {R"({"t":"Input","k":"Button","button":256,"down":true})", {}, "invalid value: integer `256`, expected u8"},
      {R"({"t":"Input","k":"Button","button":1,"down":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"Input","k":"Wheel","dx":120,"dy":-240})", VM{IE{IE::Wheel{120, -240}}}, ""},
      {R"({"t":"Input","k":"Wheel","dx":-2147483648,"dy":2147483647})", VM{IE{IE::Wheel{-2147483647 - 1, 2147483647}}},
       ""},
      {R"({"t":"Input","k":"Wheel","dx":2147483648,"dy":0})", {}, "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"Input","k":"Wheel","dx":-2147483649,"dy":0})",
       {},
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"t":"Input","k":"Wheel","dx":1.5,"dy":0})", {}, "invalid type: floating point `1.5`, expected i32"},
      {R"({"t":"Input","k":"Text","s":""})", VM{IE{IE::Text{""}}}, ""},
      {R"({"t":"Input","k":"Text","s":null})", {}, "invalid type: null, expected a string"},
      {R"({"t":"Input","k":"MouseMove","x":1,"y":2,"dy":9})", VM{IE{IE::MouseMove{1, 2}}}, ""},
      {R"(["Input","MouseMove",10,20])", VM{IE{IE::MouseMove{10, 20}}}, ""},
      {R"(["Input",3,30,false,true])", VM{IE{IE::Key{30, false, true}}}, ""},
      {R"(["Input","Key",30,false,true])", VM{IE{IE::Key{30, false, true}}}, ""},
      {R"(["Input","Key",30,true])", {}, "invalid length 2, expected struct variant InputEvent::Key with 3 elements"},
      {R"(["Input","Text"])", {}, "invalid length 0, expected struct variant InputEvent::Text with 1 element"},
      {R"(["Input","MouseMove",1])",
       {},
       "invalid length 1, expected struct variant InputEvent::MouseMove with 2 elements"},
      {R"(["Input","Wheel",1,2,3])", {}, "invalid length 3, expected 2 elements in sequence"},
      {R"(["Input"])", {}, "missing field `k`"},
  });
}

// Fills both nested kinds of record. The permissions mix true and false, so some exchanges of
// neighbouring flags would show up.
const HM kWelcome{HM::Welcome{
    Permissions{true, true, true, false, false, true}, {MonitorInfo{0, "A", 1920, 1080, true}}, 0, 1920, 1080, 30}};
// Serves as input and as expected output, so it must have no spaces and keep the members in table
// order. The two raw literals join with nothing between them.
constexpr const char* kWelcomeText =
    R"({"t":"Welcome","permissions":{"screen":true,"input":true,"clipboard":true,"files":false,"audio":false,"restart":true},)"
    R"("monitors":[{"index":0,"name":"A","width":1920,"height":1080,"primary":true}],"monitor":0,"width":1920,"height":1080,"fps":30})";

// Checks that nested records follow the same rules as the outer message: object or array form, no
// missing members, and the right number of elements.
TEST(HostMsgDecode, NestedRecords) {
  // The nested types are named in the errors, as in "expected struct Permissions", while the
  // enclosing Welcome is not. Too few elements and too many give different texts: five permissions
  // fail as "struct Permissions with 6 elements", and seven as "6 elements in sequence". An empty
  // monitor list is valid, but an empty object in its place is not. The last row shows that "t"
  // does not accept a number, in contrast to "k".
  const HostCase cases[] = {
      {kWelcomeText, kWelcome, ""},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true],"monitors":[[0,"A",1920,1080,true]],"monitor":0,"width":1920,"height":1080,"fps":30})",
       kWelcome, ""},
      {R"({"t":"Welcome","permissions":{"screen":true,"input":true,"clipboard":true,"files":false,"restart":true},"monitors":[],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "missing field `audio`"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false],"monitors":[],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "invalid length 5, expected struct Permissions with 6 elements"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true,true],"monitors":[],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"t":"Welcome","permissions":5,"monitors":[],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "invalid type: integer `5`, expected struct Permissions"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true],"monitors":{},"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "invalid type: map, expected a sequence"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true],"monitors":[{"index":0}],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "missing field `name`"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true],"monitors":[7],"monitor":0,"width":1,"height":1,"fps":1})",
       {},
       "invalid type: integer `7`, expected struct MonitorInfo"},
      {R"({"t":"Welcome","permissions":[true,true,true,false,false,true],"monitors":[],"monitor":0,"width":1,"height":1,"fps":1})",
       HM{HM::Welcome{Permissions{true, true, true, false, false, true}, {}, 0, 1, 1, 1}}, ""},
      {R"({"t":"PakeRequired","x":[1]})", HM{HM::PakeRequired{}}, ""},
      {R"({"t":"Reject","reason":"expected hello"})", HM{HM::Reject{"expected hello"}}, ""},
      {R"({"t":"Bye!"})",
       {},
       std::string("unknown variant `Bye!`, expected one of ") + kHostNames + " at line 1 column 11"},
      {R"([1])", {}, "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
  };
  check_with<HostMsg>(cases, deserialize_host_msg);
  // The keys come in reverse order with an unknown one at the end, and must still reach the right
  // members.
  auto p = deserialize_permissions(
      R"({"restart":false,"audio":true,"files":false,"clipboard":true,"input":false,"screen":true,"x":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Permissions{true, false, true, false, true, false}));
  // Read on its own rather than inside a tagged message, a record error does carry a position.
  // Column 15 is the closing brace, where the lack of `input` is established.
  EXPECT_EQ(deserialize_permissions(R"({"screen":true})").error().text(), "missing field `input` at line 1 column 15");
  // The column points at the end of the second "index" key, before its value is read.
  EXPECT_EQ(deserialize_monitor_info(R"({"index":0,"name":"A","width":1,"height":1,"primary":true,"index":1})")
                .error()
                .text(),
            "duplicate field `index` at line 1 column 65");
}

// Compares text exactly, so member order, spacing and escaping are all part of what is checked.
TEST(Messages, EncodeExactlyAndRoundTrip) {
  const std::pair<ViewerMsg, const char*> viewer[] = {
      {VM{VM::Hello{1, "t.k.n", "0123"}}, R"({"t":"Hello","v":1,"ticket":"t.k.n","session_id":"0123"})"},
      {VM{VM::PakeStart{"AAE="}}, R"({"t":"PakeStart","request":"AAE="})"},
      {VM{VM::PakeFinish{"Zm9v"}}, R"({"t":"PakeFinish","finalization":"Zm9v"})"},
      {VM{IE{IE::MouseMove{32768, 16384}}}, R"({"t":"Input","k":"MouseMove","x":32768,"y":16384})"},
      {VM{IE{IE::Button{0, true}}}, R"({"t":"Input","k":"Button","button":0,"down":true})"},
      {VM{IE{IE::Wheel{0, -120}}}, R"({"t":"Input","k":"Wheel","dx":0,"dy":-120})"},
      {VM{IE{IE::Key{30, false, true}}}, R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":true})"},
      {VM{IE{IE::Text{"hello"}}}, R"({"t":"Input","k":"Text","s":"hello"})"},
      {VM{VM::SelectMonitor{1}}, R"({"t":"SelectMonitor","monitor":1})"},
      {VM{VM::RequestKeyframe{}}, R"({"t":"RequestKeyframe"})"},
      {VM{VM::SetQuality{"balanced", 60}}, R"({"t":"SetQuality","preset":"balanced","max_fps":60})"},
      {VM{VM::Clipboard{"a\"\\/\x01\x7f\xc3\xa9"}}, "{\"t\":\"Clipboard\",\"text\":\"a\\\"\\\\/\\u0001\x7f\xc3\xa9\"}"},
      {VM{VM::Chat{"\b\f\n\r\t"}}, R"({"t":"Chat","text":"\b\f\n\r\t"})"},
      {VM{VM::Restart{}}, R"({"t":"Restart"})"},
      {VM{VM::SetPrivacy{true}}, R"({"t":"SetPrivacy","on":true})"},
      {VM{VM::SetRecording{false}}, R"({"t":"SetRecording","on":false})"},
      {VM{VM::Bye{}}, R"({"t":"Bye"})"},
  };
  for (const auto& [msg, text] : viewer) {
    // Starting from "x" shows that the serializer appends and leaves earlier content in place,
    // which the frame writer depends on.
    std::string out = "x";
    serialize_viewer_msg(out, msg);
    EXPECT_EQ(out, std::string("x") + text);
    // The decoder gets the expected literal instead of the produced text, so it is checked even if
    // the encoding differs.
    EXPECT_EQ(deserialize_viewer_msg(text), msg) << text;
  }
  // The Welcome row with empty braces shows that zeros, false values and an empty list are written
  // out and not left off.
  const std::pair<HostMsg, const char*> host[] = {
      {HM{HM::PakeRequired{}}, R"({"t":"PakeRequired"})"},
      {HM{HM::PakeResponse{"cmVz"}}, R"({"t":"PakeResponse","response":"cmVz"})"},
      {kWelcome, kWelcomeText},
      {HM{HM::Welcome{{}, {}, 0, 0, 0, 0}},
       R"({"t":"Welcome","permissions":{"screen":false,"input":false,"clipboard":false,"files":false,"audio":false,"restart":false},"monitors":[],"monitor":0,"width":0,"height":0,"fps":0})"},
      {HM{HM::Reject{"unsupported protocol version"}}, R"({"t":"Reject","reason":"unsupported protocol version"})"},
      {HM{HM::Denied{"input"}}, R"({"t":"Denied","feature":"input"})"},
      {HM{HM::Clipboard{"c"}}, R"({"t":"Clipboard","text":"c"})"},
      {HM{HM::Chat{"hi"}}, R"({"t":"Chat","text":"hi"})"},
      {HM{HM::MonitorChanged{1, 2560, 1440}}, R"({"t":"MonitorChanged","monitor":1,"width":2560,"height":1440})"},
      {HM{HM::Restarting{}}, R"({"t":"Restarting"})"},
      {HM{HM::PrivacyChanged{true}}, R"({"t":"PrivacyChanged","on":true})"},
      {HM{HM::RecordingChanged{true}}, R"({"t":"RecordingChanged","on":true})"},
      {HM{HM::Bye{}}, R"({"t":"Bye"})"},
  };
  for (const auto& [msg, text] : host) {
    std::string out;
    serialize_host_msg(out, msg);
    EXPECT_EQ(out, text);
    EXPECT_EQ(deserialize_host_msg(text), msg) << text;
  }
  std::string p, m;
  // Naming just the first member leaves the other five false through aggregate initialization.
  serialize_permissions(p, Permissions{true});
  serialize_monitor_info(m, MonitorInfo{2, "B", 3, 4, false});
  EXPECT_EQ(p, R"({"screen":true,"input":false,"clipboard":false,"files":false,"audio":false,"restart":false})");
  EXPECT_EQ(m, R"({"index":2,"name":"B","width":3,"height":4,"primary":false})");
}

TEST(HostMsgDebugText, Forms) {
  // The Welcome rows cover recursion: records inside a record, and a list whose items are
  // separated by a comma and a space.
  const std::pair<HostMsg, const char*> cases[] = {
      {HM{HM::MonitorChanged{1, 2560, 1440}}, "MonitorChanged { monitor: 1, width: 2560, height: 1440 }"},
      {HM{HM::Bye{}}, "Bye"},
      {HM{HM::PakeRequired{}}, "PakeRequired"},
      {HM{HM::Chat{"say \"hi\"\\\n\x01"}}, R"(Chat { text: "say \"hi\"\\\n\u{1}" })"},
      {HM{HM::Chat{"\x7f \u0085 \u00e9"}}, "Chat { text: \"\\u{7f} \\u{85} \u00e9\" }"},
      {HM{HM::PrivacyChanged{false}}, "PrivacyChanged { on: false }"},
      {kWelcome,
       "Welcome { permissions: Permissions { screen: true, input: true, clipboard: true, files: false, audio: false, "
       "restart: true }, monitors: [MonitorInfo { index: 0, name: \"A\", width: 1920, height: 1080, primary: true }], "
       "monitor: 0, width: 1920, height: 1080, fps: 30 }"},
      {HM{HM::Welcome{{}, {MonitorInfo{0, "A", 1, 1, true}, MonitorInfo{1, "B", 2, 2, false}}, 1, 2, 2, 60}},
       "Welcome { permissions: Permissions { screen: false, input: false, clipboard: false, files: false, audio: "
       "false, "
       "restart: false }, monitors: [MonitorInfo { index: 0, name: \"A\", width: 1, height: 1, primary: true }, "
       "MonitorInfo { index: 1, name: \"B\", width: 2, height: 2, primary: false }], monitor: 1, width: 2, height: 2, "
       "fps: 60 }"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(host_msg_debug_text(msg), text);
}

}  // namespace
}  // namespace tw::session
