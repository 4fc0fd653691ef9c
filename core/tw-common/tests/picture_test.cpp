#include "tw/common/picture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::common {
namespace {

TEST(PicturePool, ReturnedPicturesComeBackWithTheirPixelsUntilTheShelfIsFull) {
  PicturePool pool(2);
  auto a = pool.take(4, 2);
  ASSERT_EQ(a->data.size(), 32u);
  EXPECT_EQ(a->serial, 0u);
  a->data[5] = 77;
  a->serial = 9;
  const Picture* storage = a.get();
  a.reset();
  EXPECT_EQ(pool.idle(), 1u);

  auto again = pool.take(4, 2);
  EXPECT_EQ(again.get(), storage);
  EXPECT_EQ(again->data[5], 77);
  EXPECT_EQ(again->serial, 9u);
  EXPECT_EQ(pool.idle(), 0u);

  // Another size reuses the storage but nothing of what it held.
  again.reset();
  auto other = pool.take(2, 2);
  EXPECT_EQ(other->data.size(), 16u);
  EXPECT_EQ(other->serial, 0u);

  // So does another format of the same size: NV12 holds 1.5 bytes a pixel.
  other->serial = 4;
  other.reset();
  auto nv12 = pool.take(2, 2, PixelFormat::nv12);
  EXPECT_EQ(nv12->data.size(), 6u);
  EXPECT_EQ(nv12->format, PixelFormat::nv12);
  EXPECT_EQ(nv12->serial, 0u);
  nv12.reset();
  other = pool.take(2, 2);
  EXPECT_EQ(other->format, PixelFormat::bgra);
  EXPECT_EQ(other->serial, 0u);

  // Beyond `keep`, returned pictures are freed.
  auto b = pool.take(2, 2), c = pool.take(2, 2);
  other.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(PicturePool, APictureOutlivesItsPoolAndMayBeReleasedOnAnotherThread) {
  std::shared_ptr<Picture> kept;
  {
    PicturePool pool;
    kept = pool.take(8, 8);
    auto shared = pool.take(8, 8);
    std::thread([p = std::move(shared)]() mutable { p.reset(); }).join();
    EXPECT_EQ(pool.idle(), 1u);
  }
  kept->data[0] = 1;
  kept.reset();
}

}  // namespace
}  // namespace tw::common
