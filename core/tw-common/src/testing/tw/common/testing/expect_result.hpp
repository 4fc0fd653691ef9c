#pragma once
/// The check of a reader's table case: the value it must give, or the exact text of its error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "tw/common/result.hpp"

namespace tw::common::testing {

/// What a case expects: the value, or the whole error text.
template <class T>
using Expect = std::variant<T, std::string>;

/// `name` tells the case apart in failure messages.
template <class T>
void expect_result(const Result<T>& got, const Expect<T>& want, std::string_view name) {
  if (const auto* value = std::get_if<T>(&want)) {
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(*got, *value) << name;
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), std::get<std::string>(want)) << name;
  }
}

}  // namespace tw::common::testing
