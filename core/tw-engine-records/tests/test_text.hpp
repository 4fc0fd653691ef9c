#pragma once
// Helpers for the record tests: building JSON texts from members, naming error positions, and
// checking a reader's table case.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/common/testing/expect_result.hpp"

namespace tw::engine::testing {

using common::testing::Expect;
using common::testing::expect_result;

using Member = std::pair<std::string, std::string>;  // key, value as JSON text

/// A compact object of the members, leaving out `omit` and replacing values from `set`; keys in
/// `set` that are not among the members are appended.
inline std::string object_of(std::vector<Member> members, std::initializer_list<std::string_view> omit = {},
                             std::initializer_list<Member> set = {}) {
  for (const auto& [k, v] : set) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == k) {
        m.second = v;
        found = true;
      }
    }
    if (!found) members.emplace_back(k, v);
  }
  std::string out = "{";
  for (const auto& [k, v] : members) {
    bool skip = false;
    for (auto o : omit) skip = skip || o == k;
    if (skip) continue;
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

/// A compact array of the first `count` member values (all of them when count is npos), then `extra`.
inline std::string array_of(const std::vector<Member>& members, std::size_t count = std::string::npos,
                            std::initializer_list<std::string_view> extra = {}) {
  std::string out = "[";
  std::size_t n = 0;
  for (const auto& m : members) {
    if (n == count) break;
    if (n++) out += ',';
    out += m.second;
  }
  for (auto e : extra) {
    if (n++) out += ',';
    out += e;
  }
  return out + "]";
}

/// The same members with one value replaced.
inline std::vector<Member> with(std::vector<Member> members, std::string_view key, std::string value) {
  for (auto& m : members) {
    if (m.first == key) m.second = std::move(value);
  }
  return members;
}

/// "{message} at line 1 column {column}".
inline std::string at(std::string_view message, std::size_t column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}

/// The column of the last byte of the n-th `needle` in a one-line text.
inline std::size_t end_of(std::string_view text, std::string_view needle, int n = 1) {
  std::size_t at = text.find(needle);
  while (--n > 0) at = text.find(needle, at + 1);
  return at + needle.size();
}

/// The column of the first byte of the first `needle` in a one-line text.
inline std::size_t start_of(std::string_view text, std::string_view needle) { return text.find(needle) + 1; }

}  // namespace tw::engine::testing
