#pragma once
/// The JSON writers under tw/common/json.hpp: compact (no white space) or indented (two spaces a
/// level, `"key": value`, `{}` for an empty object, no final line feed). Strings escape `"` and `\`,
/// write \b \f \n \r \t for those controls and \u00xx (lower-case hex) for the other controls, and
/// keep every other character as raw UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::json {

class Value;

class Writer {
public:
  /// Appends to `out`.
  explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

  void null() {
    value_prefix();
    out_ += "null";
  }
  void boolean(bool b) {
    value_prefix();
    out_ += b ? "true" : "false";
  }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  /// Shortest round-trip decimal, never exponent form, ".0" after an integral value; null when not
  /// finite.
  void number(double v);
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object() { open('{'); }
  void key(std::string_view k);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

private:
  void value_prefix();
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string& out_;
  bool indented_;
  bool after_key_ = false;
  // One entry per open container: whether it holds a value yet.
  std::string has_value_;
};

/// Appends `s` as a JSON string (quotes included).
void append_escaped(std::string& out, std::string_view s);

}  // namespace tw::json
