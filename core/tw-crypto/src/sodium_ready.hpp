#pragma once
#include <sodium.h>

namespace tw::crypto {

/// libsodium picks its fastest implementations (Argon2 included) once; later calls are free.
inline bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace tw::crypto
