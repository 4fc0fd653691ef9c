/*
 * Decodes JSON piece by piece for a caller that knows what type it expects, and words the errors.
 * Reader walks text with a cursor, in text mode or in the looser content mode; ValueReader offers
 * the same calls over a built Value tree. A container is opened with begin, stepped with next_key
 * or next_element until they return 0, then closed with the matching end call. The first failure
 * is latched together with its message, and callers are expected to stop when a call reports it.
 */
#include "tw/common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "tw/common/utf8.hpp"

namespace tw::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_uint(std::string& s, std::uint64_t v) {
  // The largest u64 has 20 digits, and the lowest i64 takes 20 characters with its sign, so
  // to_chars has room in both helpers.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void append_int(std::string& s, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void append_position(std::string& out, const char* p, std::size_t i) {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (p[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  out += " at line ";
  append_uint(out, line);
  out += " column ";
  append_uint(out, column);
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned c = p[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
      continue;
    }
    // C1 controls (U+0080..U+009F) arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      out.push_back(kHex[p[i + 1] >> 4]);
      out.push_back(kHex[p[i + 1] & 15]);
      out.push_back('}');
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Fixed notation has no exponent, so 1e308 takes 309 digits and tiny values have over 300 zeros
  // after the point. The buffer has to hold both.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole numbers come out of to_chars without a point; 3 becomes "3.0" so that it still reads as
  // a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string Expect::render() const {
  std::string s(a);
  s += b;
  if (!c.empty()) {
    s += "::";
    s += c;
  }
  // A negative n means that no count is part of the expectation. With n = 1 the text ends in "
  // with 1 element", with 0 or 2 in the plural.
  if (n >= 0) {
    s += " with ";
    append_int(s, n);
    s += n == 1 ? " element" : " elements";
  }
  return s;
}

std::string Found::render(Redact redact) const {
  std::string s;
  // At this level a scalar shows its type alone, so no content of the input reaches the message.
  // Null, sequences and maps fall through, as their texts carry no content anyway.
  if (redact == Redact::values) {
    switch (kind) {
      case Kind::boolean: return "boolean";
      case Kind::number: return n.kind == Number::Kind::f64 ? "floating point" : "integer";
      case Kind::string: return "string";
      default: break;
    }
  }
  // Any other level except none hides strings but still prints numbers and booleans.
  if (redact != Redact::none && kind == Kind::string) return "string";
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return b ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      switch (n.kind) {
        case Number::Kind::u64:
          s = "integer `";
          append_uint(s, n.u);
          s += '`';
          return s;
        case Number::Kind::i64:
          s = "integer `";
          append_int(s, n.i);
          s += '`';
          return s;
        case Number::Kind::f64: return "floating point `" + format_float(n.f) + "`";
        case Number::Kind::wide:
          s = "integer `";
          // The number fits no 64-bit type, so its digits are printed as they stood in the text.
          s += n.digits;
          s += '`';
          return s;
      }
      return s;
    case Kind::string:
      s = "string ";
      append_debug_string(s, this->s);
      return s;
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
    case Kind::unit_variant: return "unit variant";
  }
  return s;
}

namespace detail {
// unknown_variant and unknown_field deal with an empty list before they call this. One name gives
// `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t n) {
  std::string s;
  if (n == 1) {
    s.append("`").append(names[0]).append("`");
  } else if (n == 2) {
    s.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    s = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ", ";
      s.append("`").append(names[i]).append("`");
    }
  }
  return s;
}

std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t n) {
  std::string s = "unknown variant `";
  s.append(word);
  if (n == 0) return s + "`, there are no variants";
  return s + "`, expected " + one_of(words, n);
}

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t n) {
  std::string s = "unknown field `";
  s.append(key);
  if (n == 0) return s + "`, there are no fields";
  return s + "`, expected " + one_of(names, n);
}

std::string invalid_length(std::size_t len, std::string_view exp) {
  std::string s = "invalid length ";
  append_uint(s, len);
  s += ", expected ";
  s += exp;
  return s;
}

std::string elements_in_seq(std::size_t n) {
  std::string s;
  append_uint(s, n);
  s += n == 1 ? " element in sequence" : " elements in sequence";
  return s;
}

// The first match wins if a word is listed twice; -1 means that none matched. Comparison is exact,
// including case.
int find_word(std::string_view w, const std::string_view* words, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (words[i] == w) return static_cast<int>(i);
  return -1;
}

std::string variant_index_text(std::size_t n) {
  std::string s = "variant index 0 <= i < ";
  append_uint(s, n);
  return s;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Reader: errors

bool Reader::syntax(std::string_view what, At at) {
  // The first error is the one kept. Calls made while the callers unwind still return false but
  // leave the message alone.
  if (failed_) return false;
  failed_ = true;
  error_.assign(what);
  // At::peek points at the character not yet consumed, so it counts one byte further, capped at
  // the end of the text. At::current points at the last byte consumed. Content mode gets no
  // position.
  if (mode_ == Mode::text) append_position(error_, p_, at == At::peek ? std::min(i_ + 1, n_) : i_);
  return false;
}

bool Reader::fail_at_current(std::string text) {
  if (failed_) return false;
  failed_ = true;
  error_ = std::move(text);
  if (mode_ == Mode::text) append_position(error_, p_, i_);
  return false;
}

void Reader::close_for_error(char close) {
  // Moves past the closing bracket when it comes next, so the reported position lies behind the
  // container. Zero means that there is no bracket to step over.
  if (mode_ != Mode::text || close == 0) return;
  if (peek_ws() == static_cast<unsigned char>(close)) ++i_;
}

bool Reader::fail_type(const Found& f, const Expect& exp) {
  return fail_at_current("invalid type: " + f.render(redact_) + ", expected " + exp.render());
}

bool Reader::fail_value(const Found& f, const Expect& exp) {
  return fail_at_current("invalid value: " + f.render(redact_) + ", expected " + exp.render());
}

bool Reader::fail_length(std::size_t n, const Expect& exp, char close) {
  close_for_error(close);
  return fail_at_current(detail::invalid_length(n, exp.render()));
}

bool Reader::fail_missing(std::string_view field, char close) {
  close_for_error(close);
  return fail_at_current("missing field `" + std::string(field) + "`");
}

bool Reader::fail_duplicate(std::string_view field, char close) {
  close_for_error(close);
  return fail_at_current("duplicate field `" + std::string(field) + "`");
}

bool Reader::fail_unknown_field(std::string_view key, const std::string_view* names, std::size_t n, char close) {
  std::string text = detail::unknown_field(key, names, n);
  close_for_error(close);
  return fail_at_current(std::move(text));
}

bool Reader::fail_text(std::string text, char close) {
  close_for_error(close);
  return fail_at_current(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Reader: lexical level

bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return syntax("trailing characters", At::peek);
  return true;
}

bool Reader::enter() {
  if (mode_ != Mode::text) return true;
  // depth_ holds the remaining levels and the one that reaches zero is refused: starting from 3,
  // two containers can be open and the third fails. Each successful call needs a matching leave().
  if (--depth_ == 0) return syntax("recursion limit exceeded", At::peek);
  return true;
}

// The caller has already consumed the first letter, so `rest` is "ull" for null. A wrong letter is
// consumed before the error, which puts the position on it.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= n_) return syntax("EOF while parsing a value", At::current);
    if (p_[i_++] != expected) return syntax("expected ident", At::current);
  }
  return true;
}

// At '-' or a digit. With `out` null the lexeme is only checked, as for skipped values.
bool Reader::parse_number(Number* out) {
  const std::size_t start = i_;
  bool neg = false;
  if (p_[i_] == '-') {
    neg = true;
    ++i_;
  }
  if (i_ >= n_) return syntax("EOF while parsing a value", At::current);
  const char c = p_[i_++];
  std::uint64_t sig = 0;
  bool wide = false;  // more digits than u64 holds
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (i_ < n_ && is_digit(p_[i_])) return syntax("invalid number", At::peek);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i_ < n_ && is_digit(p_[i_])) {
      const unsigned d = static_cast<unsigned>(p_[i_] - '0');
      // Tests before multiplying, so sig cannot wrap. At 1844674407370955161 a next digit of 5
      // gives exactly the u64 maximum, while 6 sets wide. From then on sig is frozen and the
      // remaining digits are just consumed.
      if (!wide && (sig > kMax / 10 || (sig == kMax / 10 && d > kMax % 10))) wide = true;
      if (!wide) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return syntax("invalid number", At::current);
  }
  // A wide integer also goes through from_chars below, so that it has a double value in case the
  // caller wants one.
  bool is_float = wide;
  bool is_float_lexeme = false;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    if (i_ >= n_) return syntax("EOF while parsing a value", At::peek);
    if (!is_digit(p_[i_])) return syntax("invalid number", At::peek);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = is_float_lexeme = true;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return syntax("EOF while parsing a value", At::current);
    if (!is_digit(p_[i_++])) return syntax("invalid number", At::current);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = is_float_lexeme = true;
  }
  // Range is not examined for skipped values, so 1e999 passes here although decoding it would
  // fail.
  if (!out) return true;
  if (!is_float) {
    if (!neg) {
      out->kind = Number::Kind::u64;
      out->u = sig;
      return true;
    }
    // The magnitude 2^63 is allowed because the lowest i64 is -2^63. Negating in unsigned
    // arithmetic avoids overflow: 5 becomes 2^64 - 5, which casts to -5.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out->kind = Number::Kind::i64;
      out->i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // "-0" is floating point; integers below the i64 range are wide.
    wide = sig != 0;
  }
  double v = 0;
  auto r = std::from_chars(p_ + start, p_ + i_, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no value.
    std::size_t k = start + (neg ? 1 : 0);
    // from_chars reports overflow and underflow alike, so the decimal magnitude decides. Digits
    // before the point, without leading zeros, are added to the exponent: 1e400 gives 1 + 400 and
    // is an error, 1e-400 gives 1 - 400 and becomes zero with its sign kept.
    long digits = 0;
    while (k < i_ && p_[k] == '0') ++k;
    while (k < i_ && is_digit(p_[k])) {
      ++digits;
      ++k;
    }
    long exponent = 0;
    const char* e = std::find_if(p_ + start, p_ + i_, [](char ch) { return ch == 'e' || ch == 'E'; });
    if (e != p_ + i_) {
      const char* q = e + 1;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      // Capped after each digit, so an exponent of any length cannot overflow the long.
      for (; q < p_ + i_; ++q) exponent = std::min(exponent * 10 + (*q - '0'), 100000L);
      if (eneg) exponent = -exponent;
    }
    if (digits + exponent > 0) return syntax("number out of range", At::current);
    v = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return syntax("invalid number", At::current);
  }
  // An integer lexeme stays an integer, out of range for every field, unless the record reads
  // it as a float.
  out->kind = wide && !is_float_lexeme && !wide_as_float_ ? Number::Kind::wide : Number::Kind::f64;
  out->f = v;
  // This is a view into the text, so the Number must not be used after the text is gone.
  if (out->kind == Number::Kind::wide) out->digits = std::string_view(p_ + start, i_ - start);
  return true;
}

bool Reader::hex4(unsigned& v) {
  if (n_ - i_ < 4) {
    // With fewer than four bytes left, the cursor goes to the end so that the error is reported
    // there.
    i_ = n_;
    return syntax("EOF while parsing a string", At::current);
  }
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p_[i_ + k];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else {
      // Steps over all four characters, whichever was wrong, so the reported position is the end
      // of the escape.
      i_ += 4;
      return syntax("invalid escape", At::current);
    }
    v = v * 16 + d;
  }
  i_ += 4;
  return true;
}

// After a backslash. `out` receives the decoded character when not null; `validate` requires
// surrogate escapes to pair up (skipped values only check the four hex digits).
bool Reader::parse_escape(std::string* out, bool validate) {
  if (i_ >= n_) return syntax("EOF while parsing a string", At::current);
  const char c = p_[i_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned cp;
      if (!hex4(cp)) return false;
      // Without validation one surrogate half is enough, and its partner is then read as the next
      // escape.
      if (!validate) {
        if (out) common::append_utf8(*out, cp);
        return true;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape", At::current);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ >= n_) return syntax("EOF while parsing a string", At::current);
        if (p_[i_++] != '\\') return syntax("unexpected end of hex escape", At::current);
        if (i_ >= n_) return syntax("EOF while parsing a string", At::current);
        if (p_[i_++] != 'u') return syntax("unexpected end of hex escape", At::current);
        unsigned lo;
        if (!hex4(lo)) return false;
        if (lo < 0xDC00 || lo > 0xDFFF) return syntax("lone leading surrogate in hex escape", At::current);
        // Each half carries 10 bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      if (out) common::append_utf8(*out, cp);
      return true;
    }
    default: return syntax("invalid escape", At::current);
  }
  if (out) out->push_back(plain);
  return true;
}

// After the opening quote. With `out` set the string is returned: a view of the text when it has
// no escapes, else of `scratch`.
bool Reader::scan_string(std::string_view* out, std::string* scratch, bool validate) {
  // Marks the start of the plain run since the opening quote or the last escape. Runs are checked
  // and copied whole, not byte by byte.
  std::size_t start = i_;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    while (i_ < n_) {
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n_) return syntax("EOF while parsing a string", At::current);
    const char c = p_[i_];
    // Runs break at ASCII bytes, which cannot be part of a longer UTF-8 sequence, so each run can
    // be checked alone. A bad one is only remembered: the error is raised at the closing quote,
    // and an earlier syntax error takes its place.
    if (validate && !bad_utf8 && !common::valid_utf8(std::string_view(p_ + start, i_ - start))) bad_utf8 = true;
    if (c == '"') {
      if (out) {
        if (escaped) {
          scratch->append(p_ + start, i_ - start);
          *out = *scratch;
        } else {
          *out = std::string_view(p_ + start, i_ - start);
        }
      }
      ++i_;
      if (bad_utf8) return syntax("invalid unicode code point", At::current);
      return true;
    }
    if (c == '\\') {
      if (out) {
        // Cleared at the first escape, so a string without escapes leaves the buffer untouched.
        // The view handed out later stays valid until the next escaped string uses the same
        // buffer. For a\nb the buffer receives "a", the newline, then "b".
        if (!escaped) scratch->clear();
        scratch->append(p_ + start, i_ - start);
      }
      escaped = true;
      ++i_;
      if (!parse_escape(out ? scratch : nullptr, validate)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return syntax("control character (\\u0000-\\u001F) found while parsing a string", At::current);
  }
}

// What stands here, for an "invalid type" text: scalars are read whole, containers are not entered.
bool Reader::found_here(Found& f, std::string& scratch) {
  const int c = peek_ws();
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      f.kind = Found::Kind::null;
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      f.kind = Found::Kind::boolean;
      f.b = true;
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      f.kind = Found::Kind::boolean;
      f.b = false;
      return true;
    case '"':
      ++i_;
      f.kind = Found::Kind::string;
      return scan_string(&f.s, &scratch, true);
    case '[': f.kind = Found::Kind::sequence; return true;
    case '{': f.kind = Found::Kind::map; return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        f.kind = Found::Kind::number;
        return parse_number(&f.n);
      }
      return syntax("expected value", At::peek);
  }
}

bool Reader::invalid_type_here(const Expect& exp) {
  Found f;
  std::string scratch;
  // A malformed scalar reports its own syntax error in place of the type mismatch.
  if (!found_here(f, scratch)) return false;
  return fail_type(f, exp);
}

// ---------------------------------------------------------------------------------------------
// Reader: values

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return syntax("EOF while parsing a value", At::peek);
  if (c == 't') {
    ++i_;
    // Set before the rest of the word is checked, so `out` has meaning only when the call returns
    // true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here(Expect{"a boolean"});
}

bool Reader::read_number(Number& out, const Expect& exp) {
  const int c = peek_ws();
  if (c < 0) return syntax("EOF while parsing a value", At::peek);
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(&out);
  return invalid_type_here(exp);
}

bool Reader::read_string(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return syntax("EOF while parsing a value", At::peek);
  if (c != '"') return invalid_type_here(Expect{"a string"});
  ++i_;
  std::string_view v;
  if (!scan_string(&v, &scratch_, true)) return false;
  // Copied because the view may lie in scratch_, which a later string overwrites.
  out.assign(v);
  return true;
}

// Returns 1 when null was consumed, -1 on a misspelt null, and 0 when something else comes next.
// In the last case the value is still unread and the caller goes on to read it.
int Reader::read_null() {
  if (peek_ws() != 'n') return 0;
  ++i_;
  return parse_ident("ull") ? 1 : -1;
}

bool Reader::read_variant_text(const std::string_view* words, std::size_t n, int& index) {
  const int c = peek_ws();
  if (c < 0) return syntax("EOF while parsing a value", At::peek);
  if (c != '"') return invalid_type_here(Expect{"variant identifier"});
  ++i_;
  std::string_view w;
  if (!scan_string(&w, &scratch_, true)) return false;
  index = detail::find_word(w, words, n);
  if (index < 0) return fail_at_current(detail::unknown_variant(w, words, n));
  return true;
}

bool Reader::read_variant(const std::string_view* words, std::size_t n, int& index) {
  if (mode_ == Mode::text) return read_variant_text(words, n, index);
  // Buffered content also names a variant by its index.
  const int c = peek_ws();
  if (c == '"') return read_variant_text(words, n, index);
  Found f;
  std::string scratch;
  if (!found_here(f, scratch)) return false;
  // A non-negative integer too large for u64 is treated as an index out of range, hence an invalid
  // value. Negative numbers and floats fall through to the type error.
  if (f.kind == Found::Kind::number && f.n.kind == Number::Kind::wide && !f.n.digits.starts_with('-')) {
    return fail_value(f, Expect{detail::variant_index_text(n)});
  }
  if (f.kind == Found::Kind::number && f.n.kind == Number::Kind::u64) {
    // With three words, 2 selects the last one and 3 fails with "variant index 0 <= i < 3".
    if (f.n.u < n) {
      index = static_cast<int>(f.n.u);
      return true;
    }
    return fail_value(f, Expect{detail::variant_index_text(n)});
  }
  return fail_type(f, Expect{"variant identifier"});
}

bool Reader::read_unit_enum(const std::string_view* words, std::size_t n, int& index) {
  const int c = peek_ws();
  if (mode_ == Mode::text) {
    if (c == '"') return read_variant_text(words, n, index);
    if (c < 0) return syntax("EOF while parsing a value", At::peek);
    if (c != '{') return syntax("expected value", At::peek);
    if (!enter()) return false;
    ++i_;
    // Text mode takes "name" or {"name": null}. The name is checked before its value is looked at,
    // so an unknown name is the error reported even if the value is wrong too.
    if (!read_variant_text(words, n, index) || !key_colon()) return false;
    const int v = peek_ws();
    if (v < 0) return syntax("EOF while parsing a value", At::peek);
    if (v != 'n') return invalid_type_here(Expect{"unit"});
    ++i_;
    if (!parse_ident("ull")) return false;
    const int e = peek_ws();
    // Just one member is allowed, so a comma here ends in "expected value".
    if (e == '}') {
      ++i_;
      leave();
      return true;
    }
    return syntax(e < 0 ? "EOF while parsing an object" : "expected value", At::current);
  }
  // Buffered content: a string, or a map with exactly one member whose value is null.
  if (c == '"') return read_variant_text(words, n, index);
  if (c != '{') {
    Found f;
    std::string scratch;
    if (!found_here(f, scratch)) return false;
    return fail_type(f, Expect{"string or map"});
  }
  ++i_;
  bool first = true;
  std::string_view key;
  std::string word;
  std::size_t value_at = 0;
  // The first pass walks the whole map to count its members, remembering the name and the position
  // of the first value. The count is checked before the name, so a map with two members fails as a
  // map even if the first name is unknown.
  int members = 0;
  for (;;) {
    const int r = next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    // Copied because the view may point into the key buffer, which the next escaped key reuses.
    if (++members == 1) word.assign(key);
    if (!key_colon()) return false;
    if (members == 1) value_at = i_;
    if (!skip_value()) return false;
  }
  end_object();
  if (members != 1) {
    Found f;
    f.kind = Found::Kind::map;
    return fail_value(f, Expect{"map with a single key"});
  }
  index = detail::find_word(word, words, n);
  if (index < 0) return fail_at_current(detail::unknown_variant(word, words, n));
  const std::size_t after = i_;
  // Goes back to look at the one value, now that the map is known to have a single member. On
  // success the cursor returns to the position behind the map.
  i_ = value_at;
  const int v = peek_ws();
  // An empty map also counts as unit in content mode, with whitespace allowed between its braces.
  // Text mode takes null alone.
  if (v == 'n' || (v == '{' && [&] {
        std::size_t k = i_ + 1;
        while (k < n_ && (p_[k] == ' ' || p_[k] == '\n' || p_[k] == '\t' || p_[k] == '\r')) ++k;
        return k < n_ && p_[k] == '}';
      }())) {
    i_ = after;
    return true;
  }
  Found f;
  std::string scratch;
  if (!found_here(f, scratch)) return false;
  return fail_type(f, Expect{"unit"});
}

bool Reader::read_value(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return syntax("EOF while parsing a value", At::peek);
    case 'n':
      ++i_;
      out = Value();
      return parse_ident("ull");
    case 't':
      ++i_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++i_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++i_;
      std::string_view s;
      if (!scan_string(&s, &scratch_, true)) return false;
      out = Value(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++i_;
      Array a;
      bool first = true;
      for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        // The element is added first and filled in place. `out` is assigned after the closing
        // bracket, so a failure inside leaves it without a partial array.
        a.emplace_back();
        if (!read_value(a.back())) return false;
      }
      if (!end_seq()) return false;
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      std::vector<std::pair<std::string, Value>> members;
      bool first = true;
      std::string_view key;
      for (;;) {
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        // The key is copied before its value is read, since a nested object may overwrite the key
        // buffer.
        members.emplace_back(std::string(key), Value());
        if (!key_colon() || !read_value(members.back().second)) return false;
      }
      end_object();
      // One value per key, the later one winning, keys in ascending byte order.
      std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      Value obj = Value::object();
      // Equal keys kept their input order in the stable sort, so for {"a":1,"a":2} the 2 is set
      // last.
      for (auto& m : members) obj.set(std::move(m.first), std::move(m.second));
      out = std::move(obj);
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        if (!parse_number(&num)) return false;
        switch (num.kind) {
          case Number::Kind::u64: out = Value(num.u); break;
          case Number::Kind::i64: out = Value(num.i); break;
          case Number::Kind::f64:
          // An integer beyond 64 bits is stored as its double value and may lose low digits.
          case Number::Kind::wide: out = Value(num.f); break;
        }
        return true;
      }
      return syntax("expected value", At::peek);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader: containers

char Reader::begin(const Expect& exp, bool object, bool array) {
  const int c = peek_ws();
  if (c < 0) {
    syntax("EOF while parsing a value", At::peek);
    return 0;
  }
  if ((c == '{' && object) || (c == '[' && array)) {
    if (!enter()) return 0;
    ++i_;
    return static_cast<char>(c);
  }
  invalid_type_here(exp);
  return 0;
}

// Returns 1 with the cursor on the next item, 0 with the closing bracket next but not consumed,
// and -1 on an error. `first` must be true for a new container and is cleared here when the first
// item is met.
int Reader::next_item(bool& first, char close, std::string_view expected, std::string_view eof) {
  int c = peek_ws();
  if (c == close) return 0;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    // A comma before the first item is not treated as a separator: for "[,1]" this returns 1 with
    // the cursor on the comma, and the read that follows refuses it.
    if (!first) return syntax(expected, At::peek), -1;
    first = false;
  } else {
    return syntax(eof, At::peek), -1;
  }
  // A closing bracket can be seen here only after a comma, as in "[1,]".
  if (c == close) return syntax("trailing comma", At::peek), -1;
  if (c < 0) return syntax("EOF while parsing a value", At::peek), -1;
  return 1;
}

int Reader::next_key(bool& first, std::string_view& key) {
  const int r = next_item(first, '}', "expected `,` or `}`", "EOF while parsing an object");
  if (r <= 0) return r;
  if (peek_ws() != '"') return syntax("key must be a string", At::peek), -1;
  ++i_;
  // Keys have a buffer of their own, so reading an escaped string value does not disturb the key.
  // The next escaped key does, including one in a nested object.
  return scan_string(&key, &key_scratch_, true) ? 1 : -1;
}

bool Reader::key_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return syntax("EOF while parsing an object", At::peek);
  return syntax("expected `:`", At::peek);
}

int Reader::next_element(bool& first) {
  return next_item(first, ']', "expected `,` or `]`", "EOF while parsing a list");
}

// Call this after next_key has returned 0: the closing brace is then known to come next and is
// stepped over without a check. The same holds for end_seq after next_element.
void Reader::end_object() {
  peek_ws();
  ++i_;
  leave();
}

bool Reader::end_seq() {
  peek_ws();
  ++i_;
  leave();
  return true;
}

bool Reader::end_struct_array(std::size_t consumed, bool& first) {
  if (mode_ == Mode::content) {
    // Content mode reads on to learn the full length. With two elements consumed and one left
    // over, the text is "invalid length 3, expected 2 elements in sequence".
    std::size_t extra = 0;
    for (;;) {
      const int r = next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      if (!skip_value()) return false;
      ++extra;
    }
    end_seq();
    if (extra) return fail_at_current(detail::invalid_length(consumed + extra, detail::elements_in_seq(consumed)));
    return true;
  }
  const int c = peek_ws();
  if (c == ']') {
    ++i_;
    leave();
    return true;
  }
  if (c == ',') {
    ++i_;
    // Text mode stops at the first surplus element and does not count the rest.
    return syntax(peek_ws() == ']' ? "trailing comma" : "trailing characters", At::peek);
  }
  if (c < 0) return syntax("EOF while parsing a list", At::peek);
  return syntax("trailing characters", At::peek);
}

// Skips one well-formed value of any depth without building anything; no nesting limit, as a skipped
// value is never decoded.
bool Reader::skip_value() {
  // Frames above this height belong to this call, and the value is complete once the stack is back
  // to it. The stack replaces recursion, so deep nesting does not use up the call stack.
  const std::size_t base = skip_stack_.size();
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return syntax("EOF while parsing a value", At::peek);
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++i_;
        if (!scan_string(nullptr, nullptr, false)) return false;
        break;
      case '[':
      case '{':
        ++i_;
        skip_stack_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(nullptr)) return false;
          break;
        }
        return syntax("expected value", At::peek);
    }
    // Right after an opening bracket no comma may come, but the closing bracket may. After a
    // finished value both are possible.
    bool accept_comma = !opened;
    // Closes every container that ends here, then stops at a comma or at a first item. For [1,{}]
    // the comma leads to the brace; then the inner and the outer bracket are popped in one go and
    // the call returns.
    for (;;) {
      if (skip_stack_.size() == base) return true;
      const char frame = skip_stack_.back();
      c = peek_ws();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++i_;
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        skip_stack_.resize(base);
        return syntax(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object", At::peek);
      }
      if (accept_comma) {
        skip_stack_.resize(base);
        return syntax(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`", At::peek);
      }
      break;
    }
    // Inside an object a key and a colon have to be passed before the next value; in an array the
    // value follows directly.
    if (skip_stack_.back() == '{') {
      c = peek_ws();
      if (c != '"') {
        skip_stack_.resize(base);
        return syntax(c < 0 ? "EOF while parsing an object" : "key must be a string", At::peek);
      }
      ++i_;
      if (!scan_string(nullptr, nullptr, false) || !key_colon()) {
        skip_stack_.resize(base);
        return false;
      }
    }
  }
}

// Passes over a value without keeping it, but as strictly as decoding would: strings must be valid
// UTF-8 with paired surrogates, and nesting counts against the limit. skip_value makes none of
// these checks.
bool Reader::scan_value() {
  const int c = peek_ws();
  switch (c) {
    case -1: return syntax("EOF while parsing a value", At::peek);
    case 'n': ++i_; return parse_ident("ull");
    case 't': ++i_; return parse_ident("rue");
    case 'f': ++i_; return parse_ident("alse");
    case '"': ++i_; return scan_string(nullptr, nullptr, true);
    case '[': {
      if (!enter()) return false;
      ++i_;
      bool first = true;
      for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        if (!scan_value()) return false;
      }
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      bool first = true;
      std::string_view key;
      for (;;) {
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        if (!key_colon() || !scan_value()) return false;
      }
      end_object();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        // A real target makes parse_number check the range too, so 1e999 fails here.
        Number num;
        return parse_number(&num);
      }
      return syntax("expected value", At::peek);
  }
}

// ---------------------------------------------------------------------------------------------
// ValueReader

bool ValueReader::fail(std::string text) {
  // As in Reader, the first message is kept. There is no position to add, since the input is a
  // tree and not text.
  if (failed_) return false;
  failed_ = true;
  error_ = std::move(text);
  return false;
}

Found ValueReader::found(const Value& v) const {
  Found f;
  switch (v.kind()) {
    case Value::Kind::null: f.kind = Found::Kind::null; break;
    case Value::Kind::boolean:
      f.kind = Found::Kind::boolean;
      f.b = *v.as_bool();
      break;
    case Value::Kind::unsigned_integer: f = Found::of(Number{Number::Kind::u64, *v.as_u64(), 0, 0}); break;
    case Value::Kind::signed_integer: f = Found::of(Number{Number::Kind::i64, 0, *v.as_i64(), 0}); break;
    case Value::Kind::floating: f = Found::of(Number{Number::Kind::f64, 0, 0, *v.as_f64()}); break;
    case Value::Kind::string:
      f.kind = Found::Kind::string;
      // A view of the string inside the tree, so the Found must not outlive the value it
      // describes.
      f.s = *v.as_string();
      break;
    case Value::Kind::array: f.kind = Found::Kind::sequence; break;
    case Value::Kind::object: f.kind = Found::Kind::map; break;
  }
  return f;
}

bool ValueReader::fail_type(const Found& f, const Expect& exp) {
  return fail("invalid type: " + f.render(redact_) + ", expected " + exp.render());
}
bool ValueReader::fail_value(const Found& f, const Expect& exp) {
  return fail("invalid value: " + f.render(redact_) + ", expected " + exp.render());
}
// The closing character matters to a text cursor alone, so this and the following functions take
// it without using it.
bool ValueReader::fail_length(std::size_t n, const Expect& exp, char) {
  return fail(detail::invalid_length(n, exp.render()));
}
bool ValueReader::fail_missing(std::string_view field, char) {
  return fail("missing field `" + std::string(field) + "`");
}
bool ValueReader::fail_duplicate(std::string_view field, char) {
  return fail("duplicate field `" + std::string(field) + "`");
}
bool ValueReader::fail_unknown_field(std::string_view key, const std::string_view* names, std::size_t n, char) {
  return fail(detail::unknown_field(key, names, n));
}
bool ValueReader::fail_text(std::string text, char) { return fail(std::move(text)); }

bool ValueReader::read_bool(bool& out) {
  if (const bool* b = cur_->as_bool()) {
    out = *b;
    return true;
  }
  return fail_type(found(*cur_), Expect{"a boolean"});
}

// Wide numbers do not arise here: the tree offers u64, i64 and double, and each maps to one kind.
bool ValueReader::read_number(Number& out, const Expect& exp) {
  switch (cur_->kind()) {
    case Value::Kind::unsigned_integer: out = Number{Number::Kind::u64, *cur_->as_u64(), 0, 0}; return true;
    case Value::Kind::signed_integer: out = Number{Number::Kind::i64, 0, *cur_->as_i64(), 0}; return true;
    case Value::Kind::floating: out = Number{Number::Kind::f64, 0, 0, *cur_->as_f64()}; return true;
    default: return fail_type(found(*cur_), exp);
  }
}

bool ValueReader::read_string(std::string& out) {
  if (const std::string* s = cur_->as_string()) {
    out = *s;
    return true;
  }
  return fail_type(found(*cur_), Expect{"a string"});
}

// Nothing is consumed and no failure is possible, so -1, which Reader can return, does not occur.
int ValueReader::read_null() { return cur_->is_null() ? 1 : 0; }

bool ValueReader::read_variant(const std::string_view* words, std::size_t n, int& index) {
  const std::string* s = cur_->as_string();
  // An index number is not accepted here, unlike in Reader's content mode.
  if (!s) return fail_type(found(*cur_), Expect{"variant identifier"});
  index = detail::find_word(*s, words, n);
  if (index < 0) return fail(detail::unknown_variant(*s, words, n));
  return true;
}

bool ValueReader::read_unit_enum(const std::string_view* words, std::size_t n, int& index) {
  if (cur_->is_string()) return read_variant(words, n, index);
  const Object* o = cur_->as_object();
  if (!o) return fail_type(found(*cur_), Expect{"string or map"});
  if (o->size() != 1) {
    Found f;
    f.kind = Found::Kind::map;
    return fail_value(f, Expect{"map with a single key"});
  }
  index = detail::find_word(o->front().first, words, n);
  if (index < 0) return fail(detail::unknown_variant(o->front().first, words, n));
  // Null alone counts as unit; an empty object is a type error here, although Reader's content
  // mode accepts it.
  if (!o->front().second.is_null()) return fail_type(found(o->front().second), Expect{"unit"});
  return true;
}

bool ValueReader::read_value(Value& out) {
  // This copies the value, so the source tree stays as it was.
  out = *cur_;
  return true;
}

char ValueReader::begin(const Expect& exp, bool object, bool array) {
  if ((object && cur_->is_object()) || (array && cur_->is_array())) {
    // The frame remembers the container and the next position in it. Nested containers stack on
    // top, so after an inner one is closed the outer one continues where it stopped.
    frames_.push_back(Frame{cur_, 0});
    return cur_->is_object() ? '{' : '[';
  }
  fail_type(found(*cur_), exp);
  return 0;
}

int ValueReader::next_key(bool&, std::string_view& key) {
  Frame& f = frames_.back();
  const Object& o = *f.v->as_object();
  if (f.next >= o.size()) return 0;
  key = o[f.next].first;
  // Points the read functions at the member's value, which is why no separator step is needed. The
  // key is a view into the tree and lasts as long as the tree does.
  cur_ = &o[f.next].second;
  ++f.next;
  return 1;
}

int ValueReader::next_element(bool&) {
  Frame& f = frames_.back();
  const Array& a = *f.v->as_array();
  if (f.next >= a.size()) return 0;
  // Moves the current value to this element; the next read or begin works on it. The flag
  // parameter is unused because the frame holds the position.
  cur_ = &a[f.next];
  ++f.next;
  return 1;
}

bool ValueReader::end_struct_array(std::size_t, bool&) {
  const Array& a = *frames_.back().v->as_array();
  const std::size_t len = a.size();
  // Taken before the frame is popped, as the position is lost with it. If two of three elements
  // were read, the text is "invalid length 3, expected fewer elements in array".
  const bool surplus = frames_.back().next < len;
  frames_.pop_back();
  if (surplus) return fail(detail::invalid_length(len, "fewer elements in array"));
  return true;
}

}  // namespace tw::json
