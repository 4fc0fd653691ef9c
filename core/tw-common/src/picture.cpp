/*
 * Recycles pictures through a mutex-guarded shelf. take reuses an idle picture or makes one, and
 * dropping the last reference shelves it again, or frees it when the shelf is full or the pool is
 * gone.
 */
#include "tw/common/picture.hpp"

#include <algorithm>

namespace tw::common {

PicturePool::PicturePool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) { shelf_->keep = keep; }

std::shared_ptr<Picture> PicturePool::take(std::size_t width, std::size_t height, PixelFormat format) {
  std::unique_ptr<Picture> p;
  {
    std::lock_guard lock(shelf_->mutex);
    auto& idle = shelf_->idle;
    // Same size first: its pixels are worth keeping.
    auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& q) {
      return q->width == width && q->height == height && q->format == format;
    });
    // With no exact match, the first idle picture is reshaped, which can reuse its allocation.
    if (it == idle.end() && !idle.empty()) it = idle.begin();
    if (it != idle.end()) {
      p = std::move(*it);
      idle.erase(it);
    }
  }
  if (!p) p = std::make_unique<Picture>();
  const std::size_t bytes = picture_bytes(width, height, format);
  if (p->width != width || p->height != height || p->format != format || p->data.size() != bytes) {
    p->data.resize(bytes);
    p->width = width;
    p->height = height;
    p->format = format;
    // Reset only on reshaping: a picture of the same shape comes back with its old pixels and
    // serial.
    p->serial = 0;
  }
  // The shelf may be gone by the time the picture comes back (its pool destroyed first).
  std::weak_ptr<Shelf> home = shelf_;
  return std::shared_ptr<Picture>(p.release(), [home](Picture* q) {
    // Declared outside the lock's scope, so a picture that finds no room is freed after the mutex
    // is released.
    std::unique_ptr<Picture> owned(q);
    if (auto shelf = home.lock()) {
      std::lock_guard lock(shelf->mutex);
      if (shelf->idle.size() < shelf->keep) shelf->idle.push_back(std::move(owned));
    }
  });
}

std::size_t PicturePool::idle() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->idle.size();
}

}  // namespace tw::common
