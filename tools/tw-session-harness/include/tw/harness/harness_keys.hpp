#pragma once
/// The keys a harness run needs, kept in the secure store of a data folder that the host and the
/// viewer share: both device keys and the key of the stand-in control plane that issues tickets.

#include <filesystem>
#include <memory>
#include <string>

#include "tw/common/result.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/session_id.hpp"

namespace tw::harness {

/// The session every harness run belongs to (tickets name it; the path layer tags probes with it).
inline constexpr const char* kSessionUuid = "0f5e3d2c-1b4a-4968-8776-a5b4c3d2e1f0";

struct HarnessKeys {
  std::shared_ptr<const crypto::SigningKey> host;
  std::shared_ptr<const crypto::SigningKey> viewer;
  std::shared_ptr<const crypto::SigningKey> control_plane;

  tw::control_plane::TicketIssuer issuer() const { return tw::control_plane::TicketIssuer(*control_plane, "harness"); }
};

/// Loads the keys from `data_dir`/secure, making the missing ones; concurrent runs on one folder
/// agree on the keys (creation holds a lock on the folder).
Result<HarnessKeys> load_or_create_keys(const std::filesystem::path& data_dir);

}  // namespace tw::harness
