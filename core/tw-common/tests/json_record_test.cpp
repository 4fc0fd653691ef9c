/*
 * Pins how C++ types are read from and written to JSON, down to the exact error texts. The demo
 * types each get a json_type overload that describes their names, fields and rules, and the tests
 * drive them through from_text, from_value and to_text. Reading straight from text gives errors
 * with a position, while reading from a parsed Value gives the same kind of error without one.
 * Internally tagged enums mix the two: the text is scanned and its members buffered, then the
 * chosen alternative is decoded from the buffer. The last test checks which values may be quoted
 * in errors.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw/common/json.hpp"

namespace demo {

enum class Kind { drive, dir, file };
// The Tag argument lets argument-dependent lookup find this overload in the namespace of Kind.
// Names are listed in enumerator order, so "dir" maps to Kind::dir; reordering one list without
// the other would change the meaning of stored text.
constexpr auto json_type(tw::json::Tag<Kind>) { return tw::json::unit_enum<Kind>("drive", "dir", "file"); }

struct Pair {
  bool a = false;
  bool b = false;
  friend bool operator==(const Pair&, const Pair&) = default;
};
constexpr auto json_type(tw::json::Tag<Pair>) {
  using tw::json::field;
  // The first argument is the name shown in errors, as in "expected struct Pair". Field order is
  // part of the format too: it fixes the positions of the array form, where [true,false] sets a
  // and clears b, and the order of written members.
  return tw::json::record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b));
}

// One field of each kind the records of the system use.
struct Rec {
  std::string name;
  std::uint32_t count = 0;
  // Absent and null both read as empty, and empty is written as null.
  std::optional<std::string> parent;
  Kind kind = Kind::drive;
  Pair pair;
  // Elements are range checked one by one, so 70000 is refused as not fitting u16.
  std::vector<std::uint16_t> list;
  // A key repeated inside the map is accepted and the later value wins, unlike a repeated field of
  // the record, which is an error.
  std::map<std::string, bool> flags;
  std::int64_t ts = 0;
  // The initializer is the value left in place when the member is absent.
  std::uint32_t quota = 2048;
  std::string note;
  friend bool operator==(const Rec&, const Rec&) = default;
};
constexpr auto json_type(tw::json::Tag<Rec>) {
  using tw::json::field;
  // The two defaulted fields stand last, so the array form may end after ts: eight elements are
  // enough, though errors name the full count of 10. Moving a required field behind them would
  // change which short arrays are accepted. defaulted() concerns reading, while omit_empty()
  // concerns writing.
  return tw::json::record<Rec>("Rec", field("name", &Rec::name), field("count", &Rec::count),
                               field("parent", &Rec::parent), field("kind", &Rec::kind), field("pair", &Rec::pair),
                               field("list", &Rec::list), field("flags", &Rec::flags), field("ts", &Rec::ts),
                               field("quota", &Rec::quota).defaulted(),
                               field("note", &Rec::note).omit_empty().defaulted());
}

// A patch refuses unknown keys and holds none for absent or null members.
struct Patch {
  std::optional<std::string> name;
  std::optional<Kind> kind;
  std::optional<std::uint32_t> count;
  friend bool operator==(const Patch&, const Patch&) = default;
};
constexpr auto json_type(tw::json::Tag<Patch>) {
  using tw::json::field;
  // The optional fields may be left out of an object but still take up places in the array form,
  // so two elements are refused where three are expected; null fills a place without setting it.
  return tw::json::record<Patch>("Patch", field("name", &Patch::name), field("kind", &Patch::kind),
                                 field("count", &Patch::count))
      .deny_unknown_fields();
}

// Internally tagged enums, one carrying another from the same members. The alternatives are
// defined first and named inside the enum's struct.
struct Move {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Text {
  std::string s;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Inner {
  using Move = demo::Move;
  using Text = demo::Text;
  // The order of alternatives must match the names given to tagged() and also sets the index
  // accepted as a tag: 0 is Move, 1 is Text.
  std::variant<Move, Text> value;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto json_type(tw::json::Tag<Inner::Move>) {
  using tw::json::field;
  return tw::json::record<Inner::Move>("Move", field("x", &Inner::Move::x), field("y", &Inner::Move::y));
}
constexpr auto json_type(tw::json::Tag<Inner::Text>) {
  return tw::json::record<Inner::Text>("Text", tw::json::field("s", &Inner::Text::s));
}
// "k" is the member that selects the alternative and "Inner" the name used in errors such as
// "struct variant Inner::Move". The tag sits beside the alternative's own members, not around
// them.
constexpr auto json_type(tw::json::Tag<Inner>) { return tw::json::tagged(&Inner::value, "k", "Inner", "Move", "Text"); }

struct Select {
  std::uint32_t monitor = 0;
  friend bool operator==(const Select&, const Select&) = default;
};
// With no fields, extra members of an object are ignored, but the array form must hold nothing
// after the tag.
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
// Holds records inside a tagged alternative, so that Pair is also decoded from buffered members in
// both its object and array forms.
struct Nest {
  Pair pair;
  std::vector<Pair> pairs;
  friend bool operator==(const Nest&, const Nest&) = default;
};
struct Outer {
  using Select = demo::Select;
  using Bye = demo::Bye;
  using Nest = demo::Nest;
  // Inner is itself a tagged enum, so choosing it needs a second tag, "k", from the same object or
  // from the next array element.
  std::variant<Select, Inner, Bye, Nest> value;
  friend bool operator==(const Outer&, const Outer&) = default;
};
constexpr auto json_type(tw::json::Tag<Outer::Select>) {
  return tw::json::record<Outer::Select>("Select", tw::json::field("monitor", &Outer::Select::monitor));
}
constexpr auto json_type(tw::json::Tag<Outer::Bye>) { return tw::json::record<Outer::Bye>("Bye"); }
constexpr auto json_type(tw::json::Tag<Outer::Nest>) {
  using tw::json::field;
  return tw::json::record<Outer::Nest>("Nest", field("pair", &Outer::Nest::pair), field("pairs", &Outer::Nest::pairs));
}
constexpr auto json_type(tw::json::Tag<Outer>) {
  // Names follow the order of the variant. The second alternative is called "Input" in JSON
  // although its type is Inner.
  return tw::json::tagged(&Outer::value, "t", "Outer", "Select", "Input", "Bye", "Nest");
}

// A record that carries secrets: a secret field, and strings never quoted anywhere inside it.
struct Login {
  std::string user;
  std::string password;
  std::uint16_t port = 0;
  Pair pair;
  friend bool operator==(const Login&, const Login&) = default;
};
constexpr auto json_type(tw::json::Tag<Login>) {
  using tw::json::field;
  // The two rules differ in reach. secret() hides a value of whatever kind found in password,
  // numbers included. redact_strings() hides strings found in the other fields and in nested
  // records, but leaves numbers such as a port of 70000 visible.
  return tw::json::record<Login>("Login", field("user", &Login::user), field("password", &Login::password).secret(),
                                 field("port", &Login::port), field("pair", &Login::pair))
      .redact_strings();
}
// Only the secret field is redacted here.
struct Hint {
  std::string name;
  std::optional<std::string> password;
  std::uint16_t port = 0;
  friend bool operator==(const Hint&, const Hint&) = default;
};
constexpr auto json_type(tw::json::Tag<Hint>) {
  using tw::json::field;
  // The secret rule works on an optional field as well, and a string found in port is still
  // quoted.
  return tw::json::record<Hint>("Hint", field("name", &Hint::name), field("password", &Hint::password).secret(),
                                field("port", &Hint::port));
}

// Sizes as most records read them, and as records whose rules read an integer too large for
// 64 bits as a float.
struct Sizes {
  std::uint64_t bytes = 0;
  // A float field takes an integer too large for 64 bits, where the integer field beside it
  // refuses the same digits.
  double scale = 0;
  friend bool operator==(const Sizes&, const Sizes&) = default;
};
constexpr auto json_type(tw::json::Tag<Sizes>) {
  using tw::json::field;
  return tw::json::record<Sizes>("Sizes", field("bytes", &Sizes::bytes), field("scale", &Sizes::scale));
}
struct FloatSizes {
  Sizes sizes;
  std::uint64_t bytes = 0;
  friend bool operator==(const FloatSizes&, const FloatSizes&) = default;
};
constexpr auto json_type(tw::json::Tag<FloatSizes>) {
  using tw::json::field;
  // The rule covers the nested Sizes while it is read as part of this record. Sizes read on its
  // own keeps its usual treatment, which the tests compare side by side.
  return tw::json::record<FloatSizes>("FloatSizes", field("sizes", &FloatSizes::sizes),
                                      field("bytes", &FloatSizes::bytes))
      .wide_integers_as_floats();
}

}  // namespace demo

namespace tw::json {
namespace {

using demo::Kind;
using demo::Outer;
using demo::Patch;
using demo::Rec;

struct Case {
  const char* text;
  const char* error;  // nullptr: decodes
};

// Decodes each text as T and compares the whole error text. A failed ASSERT returns from this
// helper alone: the remaining cases of the call are skipped, but the calling test goes on.
template <class T>
void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = from_text<T>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    }
  }
}

// Sets the eight required or optional fields and leaves out quota and note, so their defaults are
// exercised wherever this text is used.
constexpr const char* kFull =
    R"({"name":"n","count":1,"parent":null,"kind":"dir","pair":{"a":true,"b":false},"list":[1,2],"flags":{"x":true},"ts":-5})";

TEST(JsonRecord, ReadsObjectAndArrayFormsAlike) {
  auto a = from_text<Rec>(kFull);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->kind, Kind::dir);
  EXPECT_EQ(a->quota, 2048u);  // absent: the struct's default
  EXPECT_EQ(a->list, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(a->ts, -5);
  // The array form stops after ts, leaving quota and note at their defaults. The enum is given in
  // its map form and pair as an array, to show that the forms may be mixed.
  auto b = from_text<Rec>(R"( ["n", 1, null, {"dir":null}, [true,false], [1,2], {"x":true}, -5] )");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  // Keys in any order, unknown keys of any shape skipped, even nested past the depth limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The repeated "x" ends up true and quota is spelled out with its default, so the result must
  // equal the first one.
  auto c = from_text<Rec>(R"({"ts":-5,"zz":)" + deep +
                          R"(,"flags":{"x":false,"x":true},"list":[1,2],"pair":[true,false],"kind":"dir",)"
                          R"("parent":null,"count":1,"name":"n","quota":2048})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*a, *c);
}

TEST(JsonRecord, TextErrorsAndTheirPositions) {
  // Scalars are reported at their last byte: in {"name":1} the 1 is byte 9. Arrays and objects of
  // the wrong type are reported before their opening byte, so a bracket at byte 21 gives column
  // 20. Missing fields are reported at the closing brace, first in declaration order, and before
  // anything after the record is looked at. A duplicate is noticed once blanks before the colon
  // are skipped, which moves the column from 18 to 19.
  expect_errors<Rec>({
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      // An optional field may be absent; a defaulted one too.
      {R"({"name":"n","count":1,"kind":"dir","pair":[true,true],"list":[],"flags":{},"ts":0})", nullptr},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","name" :"m"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"n","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
      {R"({"name":"n","count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {R"({"name":"n","count":null})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"({"name":"n","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
      {R"({"name":"n","count":{}})", "invalid type: map, expected u32 at line 1 column 20"},
      {R"({"name":"n","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
      {R"({"name":"n","count":1,"list":[70000]})", "invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {R"({"name":"n","count":1,"list":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"name":"n","count":1,"pair":5})", "invalid type: integer `5`, expected struct Pair at line 1 column 30"},
      {R"({"name":"n","count":1,"pair":[true]})",
       "invalid length 1, expected struct Pair with 2 elements at line 1 column 35"},
      {R"({"name":"n","count":1,"pair":[true,true,true]})", "trailing characters at line 1 column 41"},
      {R"({"name":"n","count":1,"flags":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
      {R"({"name":"n","count":1,"ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
      {R"({"name":"n","count":1,"parent":"a\"b\\c"})", "missing field `kind` at line 1 column 41"},
      {R"({"name":"n","count":1,"parent":7})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {"[]", "invalid length 0, expected struct Rec with 10 elements at line 1 column 2"},
      {R"(["n",1])", "invalid length 2, expected struct Rec with 10 elements at line 1 column 7"},
      {R"(["n",1,null,"dir",[true,true],[],{},0,1,"x","surplus"])", "trailing characters at line 1 column 45"},
      {"\"n\"", "invalid type: string \"n\", expected struct Rec at line 1 column 3"},
      {R"({"name":"n"} {})", "missing field `count` at line 1 column 12"},
  });
  auto r = from_text<Rec>(std::string(kFull) + " \n x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 2 column 2");
}

// An integer lexeme beyond both 64-bit ranges is an integer out of every integer field's range,
// in text and in the buffered members of tagged records; float fields read it as a float.
TEST(JsonRecord, IntegersBeyondSixtyFourBits) {
  // The digits are quoted as written, not as a rounded float, so the 20 digits that start at byte
  // 21 give column 40.
  expect_errors<Rec>({
      {R"({"name":"n","count":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 40"},
      {R"({"name":"n","count":1,"ts":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 47"},
      {R"({"name":"n","count":1,"ts":99999999999999999999999})",
       "invalid value: integer `99999999999999999999999`, expected i64 at line 1 column 50"},
      {R"({"name":99999999999999999999})",
       "invalid type: integer `99999999999999999999`, expected a string at line 1 column 28"},
  });
  // The digits must survive buffering here. As a tag, the oversized integer counts as an index out
  // of range, while the small negative -1 elsewhere is a wrong type.
  expect_errors<Outer>({
      {R"({"t":"Select","monitor":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32"},
      {R"({"t":"Input","k":18446744073709551616,"x":5,"y":7})",
       "invalid value: integer `18446744073709551616`, expected variant index 0 <= i < 2"},
  });
  // A negative integer below the signed range is out of range for an unsigned field too, and its
  // sign is kept in the message.
  expect_errors<demo::Sizes>({{R"({"bytes":-18446744073709551616,"scale":1})",
                               "invalid value: integer `-18446744073709551616`, expected u64 at line 1 column 30"}});
  auto sizes = from_text<demo::Sizes>(R"({"bytes":1,"scale":18446744073709551616})");
  ASSERT_TRUE(sizes) << sizes.error().text();
  EXPECT_EQ(sizes->scale, 18446744073709551616.0);
  // Where the record's rules say so, the same lexeme is a float, in nested records too.
  expect_errors<demo::FloatSizes>({
      {R"({"sizes":{"bytes":1,"scale":1},"bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 59"},
      {R"({"sizes":{"bytes":18446744073709551616,"scale":1},"bytes":1})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 38"},
  });
  // Same digits as in the nested case above, now read without the enclosing rule.
  EXPECT_EQ(from_text<demo::Sizes>(R"({"bytes":18446744073709551616,"scale":1})").error().text(),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29")
      << "outside the marked record the lexeme is an integer again";
}

TEST(JsonRecord, UnitEnumForms) {
  // The accepted forms are the name as a string and an object with that name as its one key and
  // null as its value. Names are case sensitive. After the null a closing brace must follow, so a
  // second key fails at column 12, the end of the first null.
  const std::vector<Case> cases = {
      {R"("file")", nullptr},
      {R"({"file":null})", nullptr},
      {R"( { "file" : null } )", nullptr},
      {R"("File")", "unknown variant `File`, expected one of `drive`, `dir`, `file` at line 1 column 6"},
      {R"({"file":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"file":null,"dir":null})", "expected value at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(1)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
  };
  // The loop is written out because it also checks the decoded value: each accepted form here
  // means Kind::file.
  for (const auto& c : cases) {
    auto r = from_text<Kind>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, Kind::file);
    }
  }
}

TEST(JsonRecord, ParsedValueSource) {
  // Some wordings differ from the text reader. A wrong type for the enum is "expected string or
  // map" instead of "expected value", and the key count of a map is known at once, so zero and two
  // keys give the same error. Surplus array elements are reported by total length.
  const std::pair<Value, const char*> cases[] = {
      {Value::object({{"name", "x"}, {"count", nullptr}}), nullptr},
      {Value::object({{"nmae", "x"}}), "unknown field `nmae`, expected one of `name`, `kind`, `count`"},
      // Keys are met in ascending byte order: "count" before "name".
      {Value::object({{"name", 1}, {"count", -1}}), "invalid value: integer `-1`, expected u32"},
      {Value::object({{"kind", Value::object({{"dir", nullptr}, {"file", nullptr}})}}),
       "invalid value: map, expected map with a single key"},
      {Value::object({{"kind", Value::object()}}), "invalid value: map, expected map with a single key"},
      {Value::object({{"kind", 3}}), "invalid type: integer `3`, expected string or map"},
      {Value::object({{"kind", Value::object({{"dir", true}})}}), "invalid type: boolean `true`, expected unit"},
      {Value::object({{"kind", "Dir"}}), "unknown variant `Dir`, expected one of `drive`, `dir`, `file`"},
      {Value::array({"x", "dir"}), "invalid length 2, expected struct Patch with 3 elements"},
      {Value::array({"x", "dir", 1, 2}), "invalid length 4, expected fewer elements in array"},
      {Value("x"), "invalid type: string \"x\", expected struct Patch"},
  };
  for (const auto& [v, error] : cases) {
    auto r = from_value<Patch>(v);
    if (error) {
      ASSERT_FALSE(r) << to_text(v);
      EXPECT_EQ(r.error().text(), error) << to_text(v);
    } else {
      ASSERT_TRUE(r) << to_text(v) << ": " << r.error().text();
    }
  }
  // Array places follow the declared order name, kind, count: null leaves name empty, the map form
  // gives Kind::file and 7 becomes the count.
  auto p = from_value<Patch>(Value::array({nullptr, Value::object({{"file", nullptr}}), 7}));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (Patch{std::nullopt, Kind::file, 7u}));
  // The same record from a parsed value and from text.
  auto v = parse(kFull);
  ASSERT_TRUE(v);
  EXPECT_EQ(from_value<Rec>(*v), from_text<Rec>(kFull));
}

TEST(JsonRecord, TaggedEnumFromText) {
  // The tag may come before or after the members it governs, and in the array form it is the first
  // element. Lengths count what remains once tags are taken: ["Select",1,2] has length 2, and
  // ["Input","Move",10] has length 1 because both tags are gone. The outer tag must be a string,
  // while the carried tag "k" may also be an index. An unknown outer tag is reported as soon as it
  // is read, ahead of broken text later in the object.
  const std::vector<Case> cases = {
      {R"({"monitor":2,"t":"Select"})", nullptr},
      {R"({"t":"Select","monitor":2,"extra":[1,{"a":null}]})", nullptr},
      {R"(["Select",2])", nullptr},
      {R"({"t":"Bye","reason":"x"})", nullptr},
      {R"(["Bye"])", nullptr},
      {R"({"t":"Input","x":5,"k":"Move","y":7})", nullptr},
      {R"({"t":"Input","k":0,"x":5,"y":7})", nullptr},
      {R"(["Input","Move",10,20])", nullptr},
      {R"(["Input",1,"hi"])", nullptr},
      {R"({"t":"Nest","pair":{"a":true,"b":true},"pairs":[[true,false],{"b":true,"a":false}]})", nullptr},
      // Failures while the text is scanned carry positions.
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"monitor":2})", "missing field `t` at line 1 column 13"},
      {R"({"t":"Bye","t":"Bye"})", "duplicate field `t` at line 1 column 14"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":"bye"})", "unknown variant `bye`, expected one of `Select`, `Input`, `Bye`, `Nest` at line 1 column 10"},
      {R"({"x": tru, "t":"Bye"})", "expected ident at line 1 column 10"},
      {R"({"t":"nope", "x": tru})",
       "unknown variant `nope`, expected one of `Select`, `Input`, `Bye`, `Nest` at line 1 column 11"},
      {R"("Bye")", "invalid type: string \"Bye\", expected internally tagged enum Outer at line 1 column 5"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Outer at line 1 column 1"},
      {R"({"t":"Bye"} 1)", "trailing characters at line 1 column 13"},
      // Failures of the members carry none.
      {R"({"t":"Select"})", "missing field `monitor`"},
      {R"({"t":"Select","monitor":1,"monitor":2})", "duplicate field `monitor`"},
      {R"({"t":"Select","monitor":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"Select","monitor":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["Select"])", "invalid length 0, expected struct variant Outer::Select with 1 element"},
      {R"(["Select",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Bye",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"Nest","pair":[true,true,true],"pairs":[]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"Nest","pair":[true],"pairs":[]})", "invalid length 1, expected struct Pair with 2 elements"},
      {R"({"t":"Nest","pair":{"a":true},"pairs":[]})", "missing field `b`"},
      {R"({"t":"Nest","pair":{"a":true,"b":true},"pairs":{}})", "invalid type: map, expected a sequence"},
      // The carried enum's own tag, anywhere and once.
      {R"({"t":"Input","x":5,"y":7})", "missing field `k`"},
      {R"({"t":"Input","k":"Move","k":"Move","x":5,"y":7})", "duplicate field `k`"},
      {R"({"t":"Input","k":2,"x":5,"y":7})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"t":"Input","k":-1,"x":5,"y":7})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"Input","k":"move","x":5,"y":7})", "unknown variant `move`, expected `Move` or `Text`"},
      {R"({"t":"Input","k":"Move","x":65536,"y":7})", "invalid value: integer `65536`, expected u16"},
      {R"(["Input","Move",10])", "invalid length 1, expected struct variant Inner::Move with 2 elements"},
      {R"(["Input"])", "missing field `k`"},
      {R"(["Input","Text","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  expect_errors<Outer>(cases);
  // The inner tag stands between the members of Move, so x has to be kept until k is known.
  auto m = from_text<Outer>(R"({"t":"Input","x":5,"k":"Move","y":7})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Outer{demo::Inner{demo::Inner::Move{5, 7}}}));
  // Index 1 picks the second alternative, Text, and the remaining element fills its one field.
  auto t = from_text<Outer>(R"(["Input",1,"hi"])");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Outer{demo::Inner{demo::Inner::Text{"hi"}}}));
}

TEST(JsonRecord, RoundTrips) {
  Rec r{"n\"\\\x01", 7, "p", Kind::file, {true, false}, {1, 65535}, {{"a", true}}, -9, 0, "note"};
  EXPECT_EQ(to_text(r), R"({"name":"n\"\\\u0001","count":7,"parent":"p","kind":"file","pair":{"a":true,"b":false},)"
                        R"("list":[1,65535],"flags":{"a":true},"ts":-9,"quota":0,"note":"note"})");
  EXPECT_EQ(from_text<Rec>(to_text(r)), r);
  // Clearing both shows the two ways to write nothing: parent has no omit rule and becomes null,
  // while note disappears. Reading back gives an equal record because an absent note takes its
  // empty default.
  r.note.clear();
  r.parent.reset();
  EXPECT_EQ(to_text(r), R"({"name":"n\"\\\u0001","count":7,"parent":null,"kind":"file","pair":{"a":true,"b":false},)"
                        R"("list":[1,65535],"flags":{"a":true},"ts":-9,"quota":0})");
  EXPECT_EQ(from_text<Rec>(to_text(r)), r);
  const Outer msgs[] = {
      Outer{Outer::Select{3}},
      Outer{Outer::Bye{}},
      Outer{demo::Inner{demo::Inner::Move{1, 2}}},
      Outer{demo::Inner{demo::Inner::Text{"\xe2\x82\xac"}}},
      Outer{Outer::Nest{{true, false}, {{false, true}}}},
  };
  // Entry i is the text of msgs[i], so the two arrays must keep the same order and length. Tags
  // are written before the members, the outer one first.
  const char* texts[] = {
      R"({"t":"Select","monitor":3})",
      R"({"t":"Bye"})",
      R"({"t":"Input","k":"Move","x":1,"y":2})",
      "{\"t\":\"Input\",\"k\":\"Text\",\"s\":\"\xe2\x82\xac\"}",
      R"({"t":"Nest","pair":{"a":true,"b":false},"pairs":[{"a":false,"b":true}]})",
  };
  for (std::size_t i = 0; i < std::size(msgs); ++i) {
    EXPECT_EQ(to_text(msgs[i]), texts[i]);
    EXPECT_EQ(from_text<Outer>(texts[i]), msgs[i]) << texts[i];
  }
}

}  // namespace
}  // namespace tw::json

namespace tw::json {
namespace {

// Secrets never reach an error text: a secret field's value is named by its kind only, and a
// record marked as carrying secrets quotes no string it finds, in text and in parsed values.
TEST(JsonRecord, RedactedErrors) {
  // Unlike Case, error is set in each row, as no text in this test is meant to decode.
  struct RedactCase {
    const char* text;
    const char* error;
  };
  // The value is dropped and the kind kept, so 123456 as a password reads "integer" without
  // digits. The string inside pair is hidden although Pair has no such rule itself: the enclosing
  // Login passes it down. A bare string in place of the whole record is hidden as well.
  const RedactCase login[] = {
      {R"({"user":"u","password":123456,"port":1,"pair":[true,true]})",
       "invalid type: integer, expected a string at line 1 column 29"},
      {R"({"user":"u","password":-1.5,"port":1,"pair":[true,true]})",
       "invalid type: floating point, expected a string at line 1 column 27"},
      {R"({"user":"u","password":true,"port":1,"pair":[true,true]})",
       "invalid type: boolean, expected a string at line 1 column 27"},
      {R"({"user":"u","password":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"user":"u","password":["x"]})", "invalid type: sequence, expected a string at line 1 column 23"},
      {R"(["u","s3cret","s3cret",{}])", "invalid type: string, expected u16 at line 1 column 22"},
      {R"({"user":"u","password":"p","port":"s3cret"})", "invalid type: string, expected u16 at line 1 column 42"},
      {R"({"user":"u","password":"p","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 39"},
      {R"({"user":"u","password":"p","port":1,"pair":{"a":"s3cret"}})",
       "invalid type: string, expected a boolean at line 1 column 56"},
      {R"("s3cret")", "invalid type: string, expected struct Login at line 1 column 8"},
  };
  for (const auto& c : login) {
    auto r = from_text<demo::Login>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    // The same text is decoded again by way of a Value. Keys are then met in sorted order, which
    // does not change the outcome because the object texts hold one bad value apiece.
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto rv = from_value<demo::Login>(*v);
    ASSERT_FALSE(rv) << c.text;
    const std::string want(c.error);
    EXPECT_EQ(rv.error().text(), want.substr(0, want.find(" at line"))) << c.text;
  }
  // Outside the marked record, strings are quoted again.
  EXPECT_EQ(from_text<demo::Pair>(R"({"a":"s"})").error().text(),
            "invalid type: string \"s\", expected a boolean at line 1 column 8");

  // The three rows separate the rules: the number in the secret field is hidden, the string in
  // port is quoted, and the number in name is shown.
  const RedactCase hint[] = {
      {R"({"name":"n","password":123,"port":1})", "invalid type: integer, expected a string at line 1 column 26"},
      {R"({"name":"n","password":"p","port":"x"})", "invalid type: string \"x\", expected u16 at line 1 column 37"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : hint) {
    auto r = from_text<demo::Hint>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // The field's rule also holds without text: the 7 is left out of the message.
  EXPECT_EQ(from_value<demo::Hint>(Value::object({{"name", "n"}, {"password", 7}, {"port", 1}})).error().text(),
            "invalid type: integer, expected a string");
}

}  // namespace
}  // namespace tw::json
