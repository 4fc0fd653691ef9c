/*
 * Checks that RelayTlsConfig::make returns a false result for extra roots whose PEM body is not
 * base64.
 */
#include "tw/transport/relay_target.hpp"

#include <gtest/gtest.h>

namespace tw::transport {
namespace {

TEST(RelayTargets, UnreadableExtraRootsAreRefused) {
  EXPECT_FALSE(RelayTlsConfig::make("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(RelayTlsConfig::make(""));
}

}  // namespace
}  // namespace tw::transport
