// Linked into every test and benchmark program: a test whose peer closes the connection sees its
// write fail and reports it, instead of the whole program vanishing with SIGPIPE.
#include "tw/common/broken_pipes.hpp"

namespace {

[[maybe_unused]] const bool kSurvivesBrokenPipes = [] {
  tw::common::survive_broken_pipes();
  return true;
}();

}  // namespace
