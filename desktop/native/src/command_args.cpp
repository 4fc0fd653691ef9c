/*
 * Turns parsed JSON values into the argument records of commands. Each json_type overload
 * describes one record by its keys and members, and json::from_value finds it through the Tag
 * argument's namespace, so the overloads stay in tw::native beside their types. A value that does
 * not fit comes back as an error Result.
 */
#include "tw/native/command_args.hpp"

#include "tw/common/json.hpp"

namespace tw::native {

using json::field;

constexpr auto json_type(json::Tag<PermsIn>) {
  // The session supplies the permission fields as a tuple, which std::apply unpacks into record's
  // arguments, so the list is not repeated here.
  return std::apply([](auto... f) { return json::record<PermsIn>("PermsIn", f...); },
                    session::permission_fields<PermsIn>());
}

constexpr auto json_type(json::Tag<RectIn>) {
  return json::record<RectIn>("RectIn", field("x", &RectIn::x), field("y", &RectIn::y), field("w", &RectIn::w),
                              field("h", &RectIn::h), field("dpr", &RectIn::dpr), field("fit", &RectIn::fit));
}

constexpr auto json_type(json::Tag<Offer>) {
  return json::record<Offer>("Offer", field("version", &Offer::version), field("url", &Offer::url),
                             field("sha256", &Offer::sha256), field("size_bytes", &Offer::size_bytes),
                             field("signature", &Offer::signature));
}

Result<PermsIn> deserialize_perms_in(const json::Value& value) { return json::from_value<PermsIn>(value); }
Result<RectIn> deserialize_rect_in(const json::Value& value) { return json::from_value<RectIn>(value); }
Result<ConnectArgs> deserialize_connect_args(const json::Value& value) { return json::from_value<ConnectArgs>(value); }
Result<Offer> deserialize_offer(const json::Value& value) { return json::from_value<Offer>(value); }

}  // namespace tw::native
