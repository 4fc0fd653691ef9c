// The JSON forms of requests, answers and partial-file records, with the reader's exact texts.

#include <gtest/gtest.h>

#include "tw/files/protocol.hpp"

namespace tw::files {
namespace {

// Covers the seven request alternatives. The expected texts are literal, so a change of key order,
// spacing or escaping fails here even if the reader would still understand the result.
TEST(RequestCodec, WrittenForms) {
  struct Case {
    Request request;
    std::string text;
  } cases[] = {
      {req::Roots{}, R"({"op":"roots"})"},
      {req::List{"/home"}, R"({"op":"list","path":"/home"})"},
      {req::Stat{"/a \"b\"\\c"}, R"({"op":"stat","path":"/a \"b\"\\c"})"},
      {req::Mkdir{"/d", "n"}, R"({"op":"mkdir","dir":"/d","name":"n"})"},
      {req::Download{"/f", 7}, R"({"op":"download","path":"/f","offset":7})"},
      {req::Upload{"/d", "n", 10, 20, true},
       R"({"op":"upload","dir":"/d","name":"n","size":10,"modified":20,"overwrite":true})"},
      {req::Digest{"ab"}, R"({"op":"digest","sha256":"ab"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(serialize_request(c.request), c.text);
    // Reads the literal text rather than the serializer's output, so a mistake made in the same
    // way by writer and reader cannot cancel itself out.
    auto back = deserialize_request(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.request);
  }
}

// The accepted bodies show how lenient the reader is: op may stand anywhere, unknown keys are
// skipped whatever their value, and an array with the op word first can replace the object.
// Duplicate known keys, wrong types and wrong lengths are refused.
TEST(RequestCodec, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string body;
    // Holds either the expected value or the exact error text; the alternative stored decides
    // which way the case is checked.
    std::variant<Request, std::string> want;
  } cases[] = {
      {R"({"path":"/x","op":"list"})", Request{req::List{"/x"}}},
      {R"({"op":"roots","path":"/x"})", Request{req::Roots{}}},
      {R"({"op":"stat","path":"/x","offset":"ignored","dir":[1,{}]})", Request{req::Stat{"/x"}}},
      {R"(["download","/f",0])", Request{req::Download{"/f", 0}}},
      {R"(["roots"])", Request{req::Roots{}}},
      {R"({"op":"download","path":"/f","offset":18446744073709551615})",
       Request{req::Download{"/f", 18446744073709551615u}}},
      {"{\"op\":\"roots\"}  \n", Request{req::Roots{}}},
      {R"({"op":"list"})", "missing field `path`"},
      {R"({"op":"List","path":"/"})",
       "unknown variant `List`, expected one of `roots`, `list`, `stat`, `mkdir`, `download`, `upload`, `digest` at "
       "line 1 column 12"},
      {R"({"op":"list","path":"/","path":"/"})", "duplicate field `path`"},
      {R"(["download","/f"])", "invalid length 1, expected struct variant Request::Download with 2 elements"},
      {R"(["roots",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["stat","/a","/b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"({"op":"download","path":"/f","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"download","path":"/f","offset":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"upload","dir":"/","name":"n","size":1,"modified":1,"overwrite":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"("roots")", "invalid type: string \"roots\", expected internally tagged enum Request at line 1 column 7"},
      {R"({"op":"roots"} {})", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // In these cases a position is given when the failure concerns op, the outer value or the text
  // after it, but not when a field is wrong. Columns count from 1 and point at the last character
  // read: in {"op":"List" the closing quote of the word is character 12. For arrays the reported
  // length leaves out the op word, so ["download","/f"] has length 1.
  for (auto& c : cases) {
    auto r = deserialize_request(c.body);
    if (auto* want = std::get_if<Request>(&c.want)) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.body;
    } else {
      // Asserted, not just expected, because r.error() below may be called only when there is no
      // value.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.body;
    }
  }
  // This offset is 2^64, one more than the largest 64-bit value, which the table above accepts. It
  // must be refused, not wrapped to 0, and the message has to show the number as it was sent.
  auto too_big = deserialize_request(R"({"op":"download","path":"/f","offset":18446744073709551616})");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "invalid value: integer `18446744073709551616`, expected u64");
  // Two hundred nested arrays that are never closed. Only the refusal is checked, not its text, so
  // the test does not depend on whether depth or the early end is reported.
  std::string deep(200, '[');
  EXPECT_FALSE(deserialize_request(deep));
}

TEST(ResponseCodec, WrittenForms) {
  struct Case {
    Response response;
    std::string text;
  } cases[] = {
      {resp::Stat{10, 20, false}, R"({"op":"stat","size":10,"modified":20,"is_dir":false})"},
      {resp::UploadReady{0}, R"({"op":"upload_ready","offset":0})"},
      {resp::Error{ErrorCode::not_found, "not found"}, R"({"op":"error","code":"not_found","message":"not found"})"},
      {resp::Listing{"/", std::nullopt, {}, false},
       R"({"op":"listing","path":"/","parent":null,"entries":[],"truncated":false})"},
      {resp::Listing{"/a", "/", {{"caf\xC3\xA9\t\"x\"", "/a/c", EntryKind::file, 3, 4}}, true},
       "{\"op\":\"listing\",\"path\":\"/a\",\"parent\":\"/"
       "\",\"entries\":[{\"name\":\"caf\xC3\xA9\\t\\\"x\\\"\",\"path\":\"/a/c\","
       "\"kind\":\"file\",\"size\":3,\"modified\":4}],\"truncated\":true}"},
      {resp::Roots{{{"/", "/", EntryKind::drive, 0, 0}}},
       R"({"op":"roots","roots":[{"name":"/","path":"/","kind":"drive","size":0,"modified":0}]})"},
      {resp::DownloadStart{5, 6, 7}, R"({"op":"download_start","size":5,"modified":6,"offset":7})"},
      {resp::Digest{"ab"}, R"({"op":"digest","sha256":"ab"})"},
      {resp::Done{"/x", ""}, R"({"op":"done","path":"/x","sha256":""})"},
      {resp::Error{ErrorCode::busy, "b\x01"}, R"({"op":"error","code":"busy","message":"b\u0001"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(serialize_response(c.response), c.text);
    // Reading the literal text back shows that the escapes and the null parent return to the
    // original bytes and to an empty optional.
    auto back = deserialize_response(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.response);
  }
}

// Adds the rules that only answers exercise. A listing without parent reads as one with an empty
// parent, while a missing truncated or is_dir is an error. An enum word may also come as a map
// with that word as its single key, as in {"dir":null}, but an empty map is refused.
TEST(ResponseCodec, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string body;
    std::variant<Response, std::string> want;
  } cases[] = {
      {R"({"offset":3,"op":"upload_ready","extra":{"a":[1]}})", Response{resp::UploadReady{3}}},
      {R"(["upload_ready",0])", Response{resp::UploadReady{0}}},
      {R"({"op":"listing","path":"/","entries":[],"truncated":false})",
       Response{resp::Listing{"/", std::nullopt, {}, false}}},
      {R"(["listing","/a",null,[["x","/a/x",{"dir":null},0,1]],false])",
       Response{resp::Listing{"/a", std::nullopt, {{"x", "/a/x", EntryKind::dir, 0, 1}}, false}}},
      {R"({"op":"error","code":"busy","message":"m"})", Response{resp::Error{ErrorCode::busy, "m"}}},
      {R"({"op":"stat","size":18446744073709551615,"modified":0,"is_dir":true})",
       Response{resp::Stat{18446744073709551615u, 0, true}}},
      {R"({"op":"stat","size":1,"modified":2})", "missing field `is_dir`"},
      {R"({"op":"listing","path":"/","entries":[]})", "missing field `truncated`"},
      {R"({"size":1})", "missing field `op` at line 1 column 10"},
      {R"({"op":"stat","size":-1,"modified":2,"is_dir":true})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"stat","size":1.5,"modified":2,"is_dir":true})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["stat",10,20])", "invalid length 2, expected struct variant Response::Stat with 3 elements"},
      {R"(["upload_ready",0,1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"op":"nope"})",
       "unknown variant `nope`, expected one of `roots`, `listing`, `stat`, `download_start`, `digest`, "
       "`upload_ready`, `done`, `error` at line 1 column 12"},
      {R"({"op":"error","code":"gone","message":"m"})",
       "unknown variant `gone`, expected one of `denied`, `not_found`, `not_a_file`, `not_a_directory`, "
       "`invalid_name`, `exists`, `io`, `changed`, `integrity`, `busy`, `protocol`"},
      {R"({"op":"error","code":{},"message":"m"})", "invalid value: map, expected map with a single key"},
      {R"({"op":"error","code":5,"message":"m"})", "invalid type: integer `5`, expected string or map"},
      {R"({"op":"roots","roots":[{"name":"a"}]})", "missing field `path`"},
      {R"({"op":"roots","roots":[["a","b","file",0]]})", "invalid length 4, expected struct Entry with 5 elements"},
      {R"({"op":"roots","roots":[5]})", "invalid type: integer `5`, expected struct Entry"},
      {R"({"op":"roots","roots":[{"name":"a","path":"b","kind":"link","size":0,"modified":0}]})",
       "unknown variant `link`, expected one of `drive`, `dir`, `file`"},
      {R"({"op":"roots","roots":{}})", "invalid type: map, expected a sequence"},
      {R"({"op":"digest","sha256":"a"} [])", "trailing characters at line 1 column 30"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Response at line 1 column 4"},
  };
  // Array lengths are counted differently by level: ["stat",10,20] reports 2 because the op word
  // is left out, whereas the entry ["a","b","file",0] has no such word and reports its full 4 of 5
  // elements.
  for (auto& c : cases) {
    auto r = deserialize_response(c.body);
    if (auto* want = std::get_if<Response>(&c.want)) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      // Compares the full text, including the list of known words, so adding an op or an error
      // code requires changing the expected messages here as well.
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.body;
    }
  }
}

// Checks the records of both sides. They have no op key, so the reader takes the plain object or
// an array of the bare field values.
TEST(PartMetaCodec, BothForms) {
  EXPECT_EQ(serialize_part_meta({10, 20}), R"({"size":10,"modified":20})");
  // One body combines surrounding spaces, swapped keys and an unknown key; the values must still
  // land by name, size 1 and modified 2.
  EXPECT_EQ(deserialize_part_meta(R"( {"modified":2,"size":1,"x":null} )").value(), (HostPartMeta{1, 2}));
  EXPECT_EQ(deserialize_part_meta("[1,2]").value(), (HostPartMeta{1, 2}));
  // The refused forms are empty text, missing fields, a key given twice even with the same value,
  // arrays one short and one too long, a negative number, a fraction, and a stray character after
  // the object.
  for (auto bad : {"", "{}", R"({"size":1,"modified":2,"size":1})", "[1]", "[1,2,3]", R"({"size":-1,"modified":2})",
                   R"({"size":1,"modified":2.5})", R"({"size":1,"modified":2}x)"})
    EXPECT_FALSE(deserialize_part_meta(bad)) << bad;

  // The path contains backslashes and a quote, which need escaping in JSON; source must come back
  // byte for byte.
  DownloadPartMeta m{5, 6, "C:\\dir\\a\"b"};
  EXPECT_EQ(serialize_download_part_meta(m), R"({"size":5,"modified":6,"source":"C:\\dir\\a\"b"})");
  EXPECT_EQ(deserialize_app_part_meta(serialize_download_part_meta(m)).value(), m);
  EXPECT_EQ(deserialize_app_part_meta(R"([5,6,"C:\\dir\\a\"b"])").value(), m);
  // Size and modified alone would be a complete HostPartMeta, but here the missing source must be
  // an error, in the object form and in the array form below.
  EXPECT_FALSE(deserialize_app_part_meta(R"({"size":5,"modified":6})"));
  EXPECT_FALSE(deserialize_app_part_meta(R"([5,6])"));
}

// The front end gets a bare array of entries or a listing object, neither with an op key. For a
// root, parent stays in the text as null.
TEST(FrontEndForms, EntriesAndListings) {
  EXPECT_EQ(serialize_entry_ui({{"a", "/a", EntryKind::dir, 0, 1}}),
            R"([{"name":"a","path":"/a","kind":"dir","size":0,"modified":1}])");
  EXPECT_EQ(serialize_listing_ui({"/", std::nullopt, {}, false}),
            R"({"path":"/","parent":null,"entries":[],"truncated":false})");
}

}  // namespace
}  // namespace tw::files
