#pragma once
/// A certificate authority made for one run and a server certificate it issued, so that clients
/// verify TLS against it instead of turning verification off.

#include <string>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::test_authority {

struct TestAuthority {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

/// Issues a certificate for `dns_names` and `ip_addresses` (subject alternative names) under a
/// fresh authority. Both keys are P-256; the certificates are valid from an hour ago for a day.
Result<TestAuthority> make_test_authority(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses);

}  // namespace tw::test_authority
