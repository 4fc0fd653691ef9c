#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tw/common/fd.hpp"
#include "tw/common/os_error.hpp"

namespace tw::common {
namespace {

// What a case leaves behind: an owner still alive while the pipe is looked at, or a released number.
struct Left {
  Fd kept;
  int released = -1;
};

// Whether every write end of the pipe whose read end is `read_end` has been closed.
bool write_end_closed(int read_end) {
  char byte;
  const ssize_t n = ::read(read_end, &byte, 1);
  if (n == 0) return true;
  EXPECT_TRUE(n < 0 && errno == EAGAIN) << "unexpected read outcome " << n;
  return false;
}

// Each case hands the write end of a fresh pipe to an `Fd`; the read end sees end-of-file once the
// write end is closed, so a closed descriptor is told apart without trusting reused numbers.
TEST(Fd, ClosesExactlyWhenOwnershipEnds) {
  struct Case {
    const char* name;
    std::function<Left(int)> act;
    bool closed;
  };
  const Case cases[] = {
      {"dropped",
       [](int fd) {
         Fd owner(fd);
         return Left{};
       },
       true},
      {"moved into a new owner",
       [](int fd) {
         Fd owner(fd);
         return Left{Fd(std::move(owner))};
       },
       false},
      {"move-assigned to an empty owner",
       [](int fd) {
         Fd owner(fd);
         Fd other;
         other = std::move(owner);
         return Left{std::move(other)};
       },
       false},
      {"replaced by an empty owner",
       [](int fd) {
         Fd owner(fd);
         owner = Fd();
         EXPECT_FALSE(owner);
         return Left{std::move(owner)};
       },
       true},
      {"assigned to itself",
       [](int fd) {
         Fd owner(fd);
         Fd& same = owner;
         owner = std::move(same);
         EXPECT_EQ(owner.get(), fd);
         return Left{std::move(owner)};
       },
       false},
      {"reset",
       [](int fd) {
         Fd owner(fd);
         owner.reset();
         EXPECT_FALSE(owner);
         return Left{std::move(owner)};
       },
       true},
      {"released",
       [](int fd) {
         Fd owner(fd);
         const int released = owner.release();
         EXPECT_EQ(released, fd);
         EXPECT_FALSE(owner);
         return Left{Fd(), released};
       },
       false},
      {"closed now",
       [](int fd) {
         Fd owner(fd);
         EXPECT_EQ(owner.close(), 0);
         EXPECT_FALSE(owner);
         EXPECT_EQ(owner.close(), 0) << "a second close has nothing to close";
         return Left{std::move(owner)};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    Fd read_end(ends[0]);
    Left left = c.act(ends[1]);
    EXPECT_EQ(write_end_closed(read_end.get()), c.closed);
    if (left.released >= 0) ::close(left.released);
  }
}

TEST(OsError, CarriesTheSystemTextAfterItsContext) {
  struct Case {
    int error_number;
    std::string_view what;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "", "No such file or directory"},
      {EACCES, "", "Permission denied"},
      {EEXIST, "could not create the folder", "could not create the folder: File exists"},
      {ENOSPC, "write", "write: No space left on device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_error(c.error_number, c.what).text(), c.text);
    EXPECT_EQ(os_error_text(c.error_number), std::strerror(c.error_number));
  }
}

}  // namespace
}  // namespace tw::common
