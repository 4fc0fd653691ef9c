/*
 * Streams JSON text into one output string, either compact or indented. A stack holds one flag per
 * open array or object, telling whether it already has content, and that decides commas and line
 * breaks. Numbers, strings and containers go through value_prefix first; a key writes its own
 * separator and sets after_key_ so that its value adds none. Calls must nest: a key needs an open
 * container, and a close needs a matching open.
 */
#include "tw/common/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "tw/common/json_reader.hpp"
#include "tw/common/json_value.hpp"

namespace tw::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  // Bytes that need no escape are copied in runs, with start at the first byte not yet written.
  // Bytes from 0x80 up pass through unchanged and unchecked.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_value_.size(), ' ');
}

void Writer::value_prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;
  if (has_value_.back()) out_.push_back(',');
  has_value_.back() = 1;
  if (indented_) newline_indent();
}

void Writer::open(char c) {
  value_prefix();
  out_.push_back(c);
  has_value_.push_back(0);
}

void Writer::close(char c) {
  const bool had = has_value_.back();
  // Popped before indenting, so the closing bracket sits one level shallower than the contents. An
  // empty container skips the line break and stays as {} or [].
  has_value_.pop_back();
  if (indented_ && had) newline_indent();
  out_.push_back(c);
}

void Writer::key(std::string_view k) {
  if (has_value_.back()) out_.push_back(',');
  has_value_.back() = 1;
  if (indented_) newline_indent();
  append_escaped(out_, k);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::uint(std::uint64_t v) {
  value_prefix();
  // The longest 64-bit value takes 20 characters, so to_chars always has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t v) {
  value_prefix();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  // JSON has no NaN or infinity, so null stands in for them.
  if (!std::isfinite(v)) return null();
  value_prefix();
  out_ += format_float(v);
}

void Writer::string(std::string_view s) {
  value_prefix();
  append_escaped(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(*v.as_bool()); break;
    case Value::Kind::unsigned_integer: uint(*v.as_u64()); break;
    case Value::Kind::signed_integer: sint(*v.as_i64()); break;
    case Value::Kind::floating: number(*v.as_f64()); break;
    case Value::Kind::string: string(*v.as_string()); break;
    case Value::Kind::array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace tw::json
