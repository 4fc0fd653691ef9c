#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coroutine_rule.hpp"

namespace fs = std::filesystem;

namespace tw::lint {
namespace {

struct Case {
  const char* name;
  const char* source;
  std::size_t violations;
};

TEST(CoroutineRule, TellsNamedLocalsFromInlineOperations) {
  const Case cases[] = {
      {"named local", "auto r = co_await std::move(read);", 0},
      {"member of a named local", "co_await std::move(s->finish);", 0},
      {"operator of named locals", "auto first = co_await (std::move(run) || std::move(watch));", 0},
      {"executor", "auto ex = co_await asio::this_coro::executor;", 0},
      {"in a condition", "if (!co_await std::move(ok)) co_return;", 0},
      {"across lines", "auto r = co_await\n    std::move(read);", 0},
      {"inline call", "auto r = co_await conn.read(buffer);", 1},
      {"inline asio operation", "co_await timer.async_wait(asio::use_awaitable);", 1},
      {"moved temporary", "co_await std::move(make_op());", 1},
      {"named but not moved", "co_await op;", 1},
      {"operator with a call", "co_await (std::move(a) || sleep(1s));", 1},
      {"in a comment or text", "// co_await f();\nauto s = \"co_await g()\"; /* co_await h() */", 0},
      {"raw text", "auto s = R\"x(co_await f())x\";", 0},
      {"digit separator", "int n = 0x00'ff; co_await f();", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coroutine_rule_violations(c.source).size(), c.violations) << c.name;
  }
  const auto found = coroutine_rule_violations("int a;\n\n  co_await f(x);\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 3);
  EXPECT_EQ(found[0].text, "f(x);");
}

TEST(CoroutineRule, HoldsForEverySourceOfTheTree) {
  const fs::path root = TW_SOURCE_DIR;
  std::vector<std::string> report;
  std::size_t files = 0;
  for (const char* top : {"core", "desktop/native", "tools", "tests"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      if (entry.path().filename() == "coroutine_rule_test.cpp") continue;
      ++files;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (const auto& v : coroutine_rule_violations(text.str()))
        report.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(v.line) + ": co_await " + v.text);
    }
  }
  EXPECT_GT(files, 100u);
  std::string all;
  for (const auto& line : report) all += line + "\n";
  EXPECT_TRUE(report.empty()) << report.size() << " awaited operations are not named locals:\n" << all;
}

}  // namespace
}  // namespace tw::lint
