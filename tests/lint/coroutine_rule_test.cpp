/*
 * Runs the two text scans of coroutine_rule.hpp first over small snippets, then over the project's
 * own sources. The first two tests each take one scan through a table of snippets with expected
 * counts, then check the line and text reported for one more snippet. The last test walks four
 * directories, passes each matching file through both scans and fails with a list of the hits. The
 * tests share no state, so they can run in any order.
 */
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

// The snippets are only scanned as text and never compiled, so they may use undeclared names and
// fragments.
struct Case {
  const char* name;
  const char* source;
  // Counts awaited operands or functions, not the faults inside them: `call([p, big] { return *p;
  // })` has both a `[` and a `{` but counts once, as the check returns at the first.
  std::size_t violations;
};

// Each row is a shape measured with g++ 12.2 under AddressSanitizer: the ones that count as
// violations double-destroyed their temporary, the others ran clean.
TEST(CoroutineRule, FlagsTheShapesGccDestroysTwice) {
  // Where the operand ends decides many of the clean rows. In `if (!co_await f(x)) { co_return; }`
  // the depth goes to 1 and back to 0 around `x`, and the next `)` at depth 0 ends the operand, so
  // the block's brace is not looked at.
  const Case cases[] = {
      // double-destroyed
      {"capturing lambda", "r = co_await call([p, big] { return *p; });", 1},
      {"std::function made from a lambda", "r = co_await fn([p] { return *p; });", 1},
      {"aggregate by value", "r = co_await by_value(Agg{p, big});", 1},
      {"aggregate by const reference", "r = co_await by_ref(Agg{p, big});", 1},
      {"braced list", "r = co_await by_value({p, big});", 1},
      {"designated initializer", "co_await open({.path = p, .size = 1});", 1},
      {"coroutine lambda called inline", "co_await [&]() -> asio::awaitable<void> { co_return; }();", 1},
      {"lambda on a later line",
       "co_await asio::co_spawn(ex,\n    [&]() -> asio::awaitable<void> { co_return; },\n    asio::use_awaitable);", 1},
      {"lambda after a subscript", "co_await run(ops[i], [x] { return x; });", 1},
      // ran clean
      {"named local", "auto r = co_await std::move(read);", 0},
      {"inline call", "auto r = co_await conn.read(buffer);", 0},
      {"asio operation", "co_await timer.async_wait(asio::use_awaitable);", 0},
      {"awaitable operator", "auto first = co_await (one() || two());", 0},
      {"temporary with a constructor", "r = co_await by_value(Ctor(3));", 0},
      {"string temporary", "r = co_await by_value(std::string(50, 'y'));", 0},
      {"named lambda", "r = co_await call(lam);", 0},
      {"std::function made from a named lambda", "r = co_await fn(lam);", 0},
      {"aggregate returned by a call", "r = co_await by_value(make_agg(p, big));", 0},
      {"subscript", "co_await ops[i];", 0},
      {"structured binding", "auto [a, b] = co_await f(x);", 0},
      {"block after the condition", "if (!co_await f(x)) { co_return; }", 0},
      {"loop body after the condition", "while (co_await next(x)) {\n  use(x);\n}", 0},
      {"end of a block", "{ co_await f(x) }", 0},
      {"executor", "auto ex = co_await asio::this_coro::executor;", 0},
      {"in a comment or text", "// co_await f([&] {});\nauto s = \"co_await g({})\"; /* co_await h({}) */", 0},
      {"raw text", "auto s = R\"x(co_await f({}))x\";", 0},
      {"character literal", "co_await put('{');", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coroutine_rule_violations(c.source).size(), c.violations) << c.name;
  }
  const auto found = coroutine_rule_violations("int a;\n\n  co_await f(T{x});\n");
  // An ASSERT, because indexing `found[0]` in an empty vector would be undefined behaviour.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 3);
  // The text runs to the end of the source line with leading spaces cut, so it keeps the
  // semicolon.
  EXPECT_EQ(found[0].text, "f(T{x});");
}

// Measured like the table above: `co_await f()` where `f`'s parameter defaults to an aggregate
// `= {}` double-destroyed it; a default made by a constructor or a plain value ran clean.
TEST(CoroutineRule, FlagsAwaitableFunctionsWithABracedDefault) {
  // Only the parameter list is searched, so braces in a body do not count. For `Result<void>>` the
  // angle depth goes from 1 to 2 and back to 0, which puts the name at `fetch`.
  const Case cases[] = {
      {"empty braces", "asio::awaitable<Result<void>> fetch(Client& c, Options options = {});", 1},
      {"typed braces", "asio::awaitable<void> run(int a,\n    Timing timing = Timing{2, 3}) {", 1},
      {"template type in braces", "asio::awaitable<std::vector<int>> list(std::vector<int> v = std::vector<int>{1});",
       1},
      {"qualified name", "asio::awaitable<void> Server::run(Options o = {}) {", 1},
      {"overload without the parameter",
       "asio::awaitable<void> run(Client& c);\nasio::awaitable<void> run(Client& c, Options o);", 0},
      {"plain value", "asio::awaitable<void> wait(std::chrono::seconds limit = std::chrono::seconds(5), int n = 3);",
       0},
      {"a function that is not awaitable", "Result<void> open(Options options = {});", 0},
      {"braces in the body", "asio::awaitable<void> run(int a) { Options o{}; co_return; }", 0},
      {"in a comment", "// asio::awaitable<void> run(Options o = {});", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(braced_default_violations(c.source).size(), c.violations) << c.name;
  }
  const auto found = braced_default_violations("int a;\nasio::awaitable<void> tw::X::run(O o = {});\n");
  ASSERT_EQ(found.size(), 1u);
  // The line is that of the function's name: one newline comes before it, giving 2.
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[0].text, "tw::X::run");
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
      // Counted after the filters, so the total is of files really scanned.
      ++files;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // The string from `text.str()` is gone before the loop body runs. That works because a
      // Violation owns its text; a view there would dangle.
      for (const auto& v : coroutine_rule_violations(text.str()))
        report.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(v.line) + ": co_await " +
                         v.text);
      for (const auto& v : braced_default_violations(text.str()))
        report.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(v.line) +
                         ": braced default in " + v.text);
    }
  }
  // Without this floor, a wrong root or filter that matched nothing would leave the report empty
  // and the test would pass.
  EXPECT_GT(files, 100u);
  std::string all;
  for (const auto& line : report) all += line + "\n";
  EXPECT_TRUE(report.empty())
      << report.size()
      << " awaited operands build a lambda or a braced initializer, or awaitable functions give a braced default:\n"
      << all;
}

}  // namespace
}  // namespace tw::lint
