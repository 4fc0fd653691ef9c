#pragma once
/// The pull readers under tw/common/json.hpp: `Reader` walks JSON text, `ValueReader` walks an
/// already-parsed `Value`. Both offer the same operations so one field table decodes from either;
/// record authors never call them directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/json_value.hpp"

namespace tw::json {

/// What a decoder expected, rendered only when an error is reported:
/// a + b + "::" + c + " with N elements" (each part only when set).
struct Expect {
  std::string_view a;
  std::string_view b = {};
  std::string_view c = {};
  int n = -1;
  std::string render() const;
};

/// A number as the reader classifies it: a lexeme with "." or an exponent is floating point; an
/// integer that fits neither u64 nor (when negative) i64 is `wide`, an integer out of every
/// field's range, which floating-point fields read as `f` and parsed values keep as a float.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64, wide };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view digits = {};  ///< wide: the lexeme, sign included
};

/// How much of a found value an error text may show: all of it, no string's content (records that
/// carry secrets), or only the kind of value (a secret field).
enum class Redact : std::uint8_t { none, strings, values };

/// Appends `s` in double quotes as error texts show it: quotation marks, backslashes and control
/// characters (C0, DEL and C1) escaped, everything else as it is.
void append_debug_string(std::string& out, std::string_view s);

/// What was found where something else was expected ("integer `5`", "map", ...).
struct Found {
  enum class Kind : std::uint8_t { null, boolean, number, string, sequence, map, unit_variant };
  Kind kind = Kind::null;
  bool b = false;
  Number n;
  std::string_view s;  // the decoded string for Kind::string
  std::string render(Redact redact = Redact::none) const;
  static Found of(const Number& n) { return Found{Kind::number, false, n, {}}; }
};

/// The float form of error texts: shortest round-trip decimal, never exponent form, ".0" after an
/// integral value.
std::string format_float(double f);

/// Keys and leading elements that a buffered record leaves to its enclosing tagged enum.
struct Filter {
  std::string_view keys[2];
  int nkeys = 0;
  int skip = 0;  // leading array elements that belong to enclosing tags
  bool excludes(std::string_view k) const {
    for (int i = 0; i < nkeys; ++i)
      if (keys[i] == k) return true;
    return false;
  }
  Filter with(std::string_view key) const {
    Filter f = *this;
    f.keys[f.nkeys++] = key;
    f.skip += 1;
    return f;
  }
};

namespace detail {
std::string one_of(const std::string_view* names, std::size_t n);
}

/// Reads JSON text. In `text` mode errors found while scanning carry " at line L column C" and
/// surplus elements of a record's array form are "trailing characters"; in `content` mode the reader
/// walks text that was already scanned (the buffered members of a tagged record), so errors carry
/// no position and surplus elements are "invalid length N, expected K elements in sequence".
class Reader {
public:
  enum class Mode : std::uint8_t { text, content };
  static constexpr int kDepthLimit = 128;  // 127 nested levels are accepted

  Reader(std::string_view text, Mode mode = Mode::text) : p_(text.data()), n_(text.size()), mode_(mode) {}
  Reader(std::string_view text, std::size_t offset, Mode mode)
      : p_(text.data()), n_(text.size()), i_(offset), mode_(mode) {}

  bool failed() const noexcept { return failed_; }
  const std::string& error() const noexcept { return error_; }
  Mode mode() const noexcept { return mode_; }
  Redact redact() const noexcept { return redact_; }
  void set_redact(Redact r) noexcept { redact_ = r; }
  /// Records whose rules read an integer beyond the 64-bit ranges as floating point.
  bool wide_as_float() const noexcept { return wide_as_float_; }
  void set_wide_as_float(bool on) noexcept { wide_as_float_ = on; }
  std::size_t offset() const noexcept { return i_; }
  std::string_view text() const noexcept { return {p_, n_}; }

  /// Only white space may follow the value.
  bool finish();

  // Scalars. Each fails with "invalid type: {found}, expected {exp}" for another kind of value.
  bool read_bool(bool& out);
  bool read_number(Number& out, const Expect& exp);
  bool read_string(std::string& out);
  /// 1 when null was read, 0 when something else follows (nothing consumed), -1 on error.
  int read_null();
  /// A unit-variant enum: a string naming the word, or an object with that one key and null.
  bool read_unit_enum(const std::string_view* words, std::size_t n, int& index);
  /// A tag's value: a string naming a variant (also its index in content mode).
  bool read_variant(const std::string_view* words, std::size_t n, int& index);
  bool read_value(Value& out);

  // Containers. `begin` returns '{', '[' or 0 on error.
  char begin_struct(const Expect& exp) { return begin(exp, true, true); }
  char begin_seq() { return begin(Expect{"a sequence"}, false, true); }
  char begin_map() { return begin(Expect{"a map"}, true, false); }
  /// 1 with `key` set, 0 at the closing brace (not consumed), -1 on error. `first` is the
  /// caller's per-container state, true before the first member. `key` stays valid until the next
  /// call.
  int next_key(bool& first, std::string_view& key);
  bool key_colon();
  /// 1 when an element follows, 0 at the closing bracket (not consumed), -1 on error.
  int next_element(bool& first);
  void end_object();
  bool end_seq();
  /// End of a record's array form after `consumed` elements.
  bool end_struct_array(std::size_t consumed, bool& first);
  bool skip_value();
  /// Scans a value completely (strings, numbers, nesting limit) without keeping it.
  bool scan_value();

  // Errors found by decoders. `close` is the container being read: the error's position lies after
  // it when it comes next, as where the text shows the record complete.
  bool fail_type(const Found& f, const Expect& exp);
  bool fail_value(const Found& f, const Expect& exp);
  bool fail_length(std::size_t n, const Expect& exp, char close);
  bool fail_missing(std::string_view field, char close);
  bool fail_duplicate(std::string_view field, char close);
  bool fail_unknown_field(std::string_view key, const std::string_view* names, std::size_t n, char close);
  bool fail_text(std::string text, char close = 0);

  /// A reader over the same text at the container that starts at `offset`, in content mode.
  Reader content_at(std::size_t offset) const {
    Reader r({p_, n_}, offset, Mode::content);
    r.wide_as_float_ = wide_as_float_;
    return r;
  }
  bool adopt_error(const Reader& inner) {
    if (!failed_) {
      failed_ = true;
      error_ = inner.error_;
    }
    return false;
  }
  bool enter();
  void leave() { ++depth_; }

private:
  enum class At : std::uint8_t { current, peek };
  char begin(const Expect& exp, bool object, bool array);
  /// Steps over what separates the items of a container up to where the next item must begin:
  /// 1 there, 0 at `close` (not consumed), -1 on error. `expected` and `eof` are the errors for
  /// another character and for the end of the text where a separator belongs.
  int next_item(bool& first, char close, std::string_view expected, std::string_view eof);
  int peek_ws() {
    while (i_ < n_) {
      const char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  bool syntax(std::string_view what, At at);
  bool fail_at_current(std::string text);
  void close_for_error(char close);
  bool parse_number(Number* out);
  bool parse_ident(std::string_view rest);
  bool found_here(Found& f, std::string& scratch);
  bool invalid_type_here(const Expect& exp);
  bool scan_string(std::string_view* out, std::string* scratch, bool validate);
  bool parse_escape(std::string* out, bool validate);
  bool hex4(unsigned& v);
  bool read_variant_text(const std::string_view* words, std::size_t n, int& index);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  Mode mode_;
  bool failed_ = false;
  Redact redact_ = Redact::none;
  bool wide_as_float_ = false;
  int depth_ = kDepthLimit;
  std::string error_;
  std::string key_scratch_;
  std::string scratch_;
  std::vector<char> skip_stack_;
};

/// Walks an already-parsed `Value` with the operations of `Reader`: objects yield their keys in
/// ascending byte order, errors carry no position, and surplus elements of a record's array form
/// are "invalid length N, expected fewer elements in array".
class ValueReader {
public:
  explicit ValueReader(const Value& v) : cur_(&v) {}

  bool failed() const noexcept { return failed_; }
  const std::string& error() const noexcept { return error_; }
  bool finish() { return !failed_; }
  Redact redact() const noexcept { return redact_; }
  void set_redact(Redact r) noexcept { redact_ = r; }
  /// A parsed value holds no wide integers; kept so that one field table reads from both.
  bool wide_as_float() const noexcept { return false; }
  void set_wide_as_float(bool) noexcept {}

  bool read_bool(bool& out);
  bool read_number(Number& out, const Expect& exp);
  bool read_string(std::string& out);
  int read_null();
  bool read_unit_enum(const std::string_view* words, std::size_t n, int& index);
  bool read_variant(const std::string_view* words, std::size_t n, int& index);
  bool read_value(Value& out);

  char begin_struct(const Expect& exp) { return begin(exp, true, true); }
  char begin_seq() { return begin(Expect{"a sequence"}, false, true); }
  char begin_map() { return begin(Expect{"a map"}, true, false); }
  int next_key(bool& first, std::string_view& key);
  bool key_colon() { return true; }
  int next_element(bool& first);
  void end_object() { frames_.pop_back(); }
  bool end_seq() {
    frames_.pop_back();
    return true;
  }
  bool end_struct_array(std::size_t consumed, bool& first);
  bool skip_value() { return true; }
  bool scan_value() { return true; }

  bool fail_type(const Found& f, const Expect& exp);
  bool fail_value(const Found& f, const Expect& exp);
  bool fail_length(std::size_t n, const Expect& exp, char close);
  bool fail_missing(std::string_view field, char close);
  bool fail_duplicate(std::string_view field, char close);
  bool fail_unknown_field(std::string_view key, const std::string_view* names, std::size_t n, char close);
  bool fail_text(std::string text, char close = 0);

private:
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  char begin(const Expect& exp, bool object, bool array);
  Found found(const Value& v) const;
  bool fail(std::string text);

  const Value* cur_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  Redact redact_ = Redact::none;
  std::string error_;
};

}  // namespace tw::json
