#pragma once
/// The signed-in account and this device's enrolment for it.

#include <memory>
#include <string>

#include "control_plane/cp_client.hpp"
#include "tw/crypto/ed25519.hpp"

namespace tw::engine {

/// The account the front end signed in with; flows copy what they need out of it.
struct Account {
  CpClient cp;  ///< the client of the service's address
  std::string access_token;
  std::string user_id;
};

/// What a request to the service needs, copied out of the attached account.
struct CpAccess {
  CpClient client;
  std::string access_token;
};

/// This device as the service knows it for the signed-in account.
struct DeviceEnrolment {
  std::string device_id;
  std::string public_id;  ///< the 9-digit ID others connect to
  std::string fingerprint;
  std::shared_ptr<const crypto::SigningKey> key;
};

/// The flows' access to the live signaling connection (cp_signaling.hpp).
struct SignalingHandle;

}  // namespace tw::engine
