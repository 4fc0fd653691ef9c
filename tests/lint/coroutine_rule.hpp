#pragma once
// The tree's one coroutine rule, as a check: no `co_await` operand holds a lambda or a braced
// initializer, the shapes whose temporaries GCC 12.2 destroys twice (tw/common/async.hpp has the
// measured cases). Build those in a named local and await the local.

#include <cctype>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tw::lint {

struct Violation {
  int line;
  std::string text;  // the awaited expression, as far as one line shows it
};

/// The source with comments, string and character literals blanked (newlines kept), so that
/// line numbers still match.
inline std::string code_only(std::string_view src) {
  std::string out(src);
  std::size_t i = 0;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < src.size()) {
    if (src.compare(i, 2, "//") == 0) {
      const auto end = src.find('\n', i);
      const auto stop = end == std::string_view::npos ? src.size() : end;
      blank(i, stop);
      i = stop;
    } else if (src.compare(i, 2, "/*") == 0) {
      const auto end = src.find("*/", i + 2);
      const auto stop = end == std::string_view::npos ? src.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (src[i] == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      const auto open = src.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
      const auto end = src.find(close, open);
      const auto stop = end == std::string_view::npos ? src.size() : end + close.size();
      blank(i, stop);
      i = stop;
    } else if (src[i] == '"' || (src[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))))) {
      // A quote after a hex digit is a digit separator (0x00'FF), not a character literal.
      const char quote = src[i];
      std::size_t k = i + 1;
      while (k < src.size() && src[k] != quote && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

/// The awaited operand that follows `co_await` at `at` in `code`: up to the `;` or `,` that ends
/// it, or the bracket that closes around it.
inline std::string_view awaited_operand(std::string_view code, std::size_t at) {
  int depth = 0;
  std::size_t k = at;
  for (; k < code.size(); ++k) {
    const char c = code[k];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if ((c == ';' || c == ',') && depth == 0) {
      break;
    }
  }
  return code.substr(at, k - at);
}

/// Whether an operand builds what GCC 12.2 destroys twice: a lambda (a `[` that does not follow
/// a name or a closing bracket, so not a subscript) or a braced initializer.
inline bool builds_a_faulty_temporary(std::string_view operand) {
  char before = 0;
  for (const char c : operand) {
    if (c == '{') return true;
    if (c == '[' &&
        !(std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == ')' || before == ']'))
      return true;
    if (!std::isspace(static_cast<unsigned char>(c))) before = c;
  }
  return false;
}

inline std::vector<Violation> coroutine_rule_violations(std::string_view source) {
  static const std::regex word(R"(\bco_await\b)");
  const std::string code = code_only(source);
  std::vector<Violation> found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), word); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position()) + 8;
    if (!builds_a_faulty_temporary(awaited_operand(code, at))) continue;
    int line = 1;
    for (std::size_t k = 0; k < at; ++k) line += code[k] == '\n';
    auto text = std::string(source.substr(at, source.find('\n', at) - at));
    const auto first = text.find_first_not_of(' ');
    found.push_back({line, first == std::string::npos ? std::string() : text.substr(first)});
  }
  return found;
}

/// Awaitable-returning functions that give a parameter a braced default (`Options o = {}`): a call
/// that leaves it out builds that aggregate inside the caller's `co_await` operand, where the
/// lint above cannot see it. Give such a function an overload without the parameter instead.
inline std::vector<Violation> braced_default_violations(std::string_view source) {
  static const std::regex start(R"(\basio::awaitable\s*<)");
  static const std::regex braced_default(R"(=\s*(?:[A-Za-z_][\w:]*(?:<[^;(){}]*>)?\s*)?\{)");
  const std::string code = code_only(source);
  std::vector<Violation> found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), start); it != std::sregex_iterator(); ++it) {
    std::size_t k = static_cast<std::size_t>(it->position() + it->length());
    for (int angle = 1; k < code.size() && angle > 0; ++k) angle += code[k] == '<' ? 1 : code[k] == '>' ? -1 : 0;
    while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
    const auto name = k;
    while (k < code.size() && (std::isalnum(static_cast<unsigned char>(code[k])) || code[k] == '_' || code[k] == ':'))
      ++k;
    if (k == name) continue;
    while (k < code.size() && std::isspace(static_cast<unsigned char>(code[k]))) ++k;
    if (k >= code.size() || code[k] != '(') continue;
    const auto open = k;
    for (int depth = 0; k < code.size(); ++k) {
      if (code[k] == '(') ++depth;
      if (code[k] == ')' && --depth == 0) break;
    }
    const std::string params = code.substr(open, k - open);
    if (!std::regex_search(params, braced_default)) continue;
    int line = 1;
    for (std::size_t i = 0; i < name; ++i) line += code[i] == '\n';
    found.push_back({line, std::string(source.substr(name, source.find('(', name) - name))});
  }
  return found;
}

}  // namespace tw::lint
