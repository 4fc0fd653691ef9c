/*
 * Pins the exact JSON text that the serializers for transfers, the own identity, app info and the
 * last update result produce, byte for byte, so member order, null against empty, and number
 * formatting are all part of what is checked. The transfer tests start from one queued upload and
 * change only the members a case is about, so the rest of the expected text shows the defaults.
 * The list test builds its expectation from the single-record serializer, so it checks only
 * brackets, commas and order. No state is shared between the tests.
 */
#include "tw/native/frontend_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw/common/json.hpp"

namespace tw::native {
namespace {

// Leaves `done`, `bytes_per_sec`, `eta_secs`, `error`, `sha256` and `resumed_from` at their
// defaults. The "queued" case shows what those are written as: 0 for the plain numbers and null
// for the optional members.
TransferInfo queued_transfer() {
  return {.id = 7,
          .session = "s-1",
          .direction = TransferDirection::upload,
          .name = "a.txt",
          .target = "/home/u",
          .state = TransferState::queued,
          .total = 10};
}

TEST(TransferInfoText, StatesAndOptionalMembers) {
  TransferInfo failed = queued_transfer();
  failed.state = TransferState::error;
  failed.done = 4;
  failed.error = "The connection was lost. Start it again to resume where it stopped.";

  TransferInfo finished = queued_transfer();
  finished.direction = TransferDirection::download;
  finished.state = TransferState::done;
  finished.done = 10;
  // The largest unsigned 64-bit value must come out digit for digit. A serializer that went
  // through a double would round it to 18446744073709551616.
  finished.bytes_per_sec = 18446744073709551615ull;
  // Zero is a value that has been set, so it is written as 0; only an absent estimate becomes
  // null.
  finished.eta_secs = 0;
  finished.sha256 = std::string(64, 'a');
  finished.resumed_from = 3;

  TransferInfo escaped = queued_transfer();
  escaped.state = TransferState::cancelled;
  escaped.name = "a\"b\\c\n\x01\xc3\xa9/";

  struct Case {
    const char* name;
    TransferInfo info;
    std::string text;
  } cases[] = {
      {"queued", queued_transfer(),
       R"({"id":7,"session":"s-1","direction":"upload","name":"a.txt","target":"/home/u","state":"queued",)"
       R"("done":0,"total":10,"bytes_per_sec":0,"eta_secs":null,"error":null,"sha256":null,"resumed_from":0})"},
      {"failed", failed,
       R"({"id":7,"session":"s-1","direction":"upload","name":"a.txt","target":"/home/u","state":"error",)"
       R"("done":4,"total":10,"bytes_per_sec":0,"eta_secs":null,)"
       R"("error":"The connection was lost. Start it again to resume where it stopped.","sha256":null,"resumed_from":0})"},
      {"done", finished,
       R"({"id":7,"session":"s-1","direction":"download","name":"a.txt","target":"/home/u","state":"done",)"
       R"("done":10,"total":10,"bytes_per_sec":18446744073709551615,"eta_secs":0,"error":null,)"
       R"("sha256":")" +
           std::string(64, 'a') + R"(","resumed_from":3})"},
      {"escaped", escaped,
       "{\"id\":7,\"session\":\"s-1\",\"direction\":\"upload\",\"name\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9/\","
       "\"target\":\"/home/u\",\"state\":\"cancelled\",\"done\":0,\"total\":10,\"bytes_per_sec\":0,"
       "\"eta_secs\":null,\"error\":null,\"sha256\":null,\"resumed_from\":0}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_transfer_info(c.info), c.text) << c.name;
  }
}

TEST(TransferInfoText, Words) {
  // The words carry their quotes because each serializer returns a complete JSON value, not a bare
  // name.
  const std::pair<TransferState, const char*> states[] = {
      {TransferState::queued, "\"queued\""}, {TransferState::running, "\"running\""},
      {TransferState::paused, "\"paused\""}, {TransferState::done, "\"done\""},
      {TransferState::error, "\"error\""},   {TransferState::cancelled, "\"cancelled\""}};
  for (auto [state, word] : states) EXPECT_EQ(serialize_transfer_state(state), word);
  EXPECT_EQ(serialize_transfer_direction(TransferDirection::upload), "\"upload\"");
  EXPECT_EQ(serialize_transfer_direction(TransferDirection::download), "\"download\"");
}

TEST(TransferInfoText, Lists) {
  EXPECT_EQ(serialize_transfer_list({}), "[]");
  TransferInfo second = queued_transfer();
  second.id = 8;
  // The two records differ only in their id, 7 and 8, which is enough for a swapped order to fail
  // the comparison.
  const std::vector<TransferInfo> two{queued_transfer(), second};
  const std::string list = serialize_transfer_list(two);
  EXPECT_EQ(list, "[" + serialize_transfer_info(two[0]) + "," + serialize_transfer_info(two[1]) + "]");
}

TEST(OwnIdentityText, EnrolledAndNot) {
  // Members left out here split into two kinds: the device and public ids are written as null,
  // while the fingerprint is an empty string.
  const OwnIdentity before{.name = "Desk", .os = "Linux", .one_time_password = "ab12cd34"};
  EXPECT_EQ(serialize_own_identity(before),
            R"({"device_id":null,"public_id":null,"fingerprint":"","name":"Desk","os":"Linux",)"
            R"("one_time_password":"ab12cd34","hosting":false,"unattended":false})");
  const OwnIdentity after{.device_id = "dev-1",
                          .public_id = "123456789",
                          .fingerprint = "AB:CD",
                          .name = "Desk",
                          .os = "Linux",
                          .one_time_password = "ab12cd34",
                          .hosting = true,
                          .unattended = true};
  EXPECT_EQ(serialize_own_identity(after),
            R"({"device_id":"dev-1","public_id":"123456789","fingerprint":"AB:CD","name":"Desk","os":"Linux",)"
            R"("one_time_password":"ab12cd34","hosting":true,"unattended":true})");
}

TEST(AppInfoText, DevKeyAlwaysWritten) {
  // Only the version is set, yet both flags are written as false; a member is not dropped because
  // it has its default value.
  EXPECT_EQ(serialize_app_info({.version = "0.9.0"}),
            R"({"version":"0.9.0","dev_release_key":false,"notification_area":false})");
}

TEST(LastUpdateResultText, Codes) {
  // Covers both ends of the signed 32-bit range. The minimum is spelled as -2147483647 - 1 because
  // 2147483648 does not fit a 32-bit int before the minus sign is applied.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, R"({"version":"1.0.0","code":0})"},
      {3010, R"({"version":"1.0.0","code":3010})"},
      {-1, R"({"version":"1.0.0","code":-1})"},
      {2147483647, R"({"version":"1.0.0","code":2147483647})"},
      {-2147483647 - 1, R"({"version":"1.0.0","code":-2147483648})"},
  };
  for (auto [code, text] : cases) {
    EXPECT_EQ(serialize_last_update_result(LastUpdateResult{"1.0.0", code}), text) << code;
  }
  // No result at all is the JSON value null, not an empty object or empty text.
  EXPECT_EQ(serialize_last_update_result(std::nullopt), "null");
}

}  // namespace
}  // namespace tw::native
