// Accounts: the checks an account passes before the service makes it, and the accounts file.
#include <algorithm>
#include <set>

#include "credentials.hpp"
#include "records.hpp"
#include "tw/control_plane/service.hpp"

namespace tw::control_plane {

std::string account_email(std::string_view email) {
  std::string out(email);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<void> check_account(const AccountSeed& seed) {
  if (seed.email.find('@') == std::string::npos) return fail("the email address has no \"@\"");
  // A hash wins over a plain password, which is then not looked at; one of the two must be there.
  if (!seed.password_hash.empty()) {
    if (!is_password_hash(seed.password_hash)) return fail("the password hash is not an Argon2id hash");
  } else if (seed.password.empty()) {
    return fail("no password");
  }
  if (!seed.totp_secret.empty() && !is_totp_secret(seed.totp_secret)) {
    return fail("the two-step secret is not base32 of at least 10 bytes");
  }
  return {};
}

// One bad account fails the whole file, and the error names it by its place, counted from 1.
Result<std::vector<AccountSeed>> read_accounts_file(std::string_view text) {
  auto file = json::from_text<AccountsFile>(text);
  if (!file) return fail(file.error());
  std::set<std::string, std::less<>> emails;
  for (std::size_t i = 0; i < file->accounts.size(); ++i) {
    const AccountSeed& seed = file->accounts[i];
    const std::string where = "account " + std::to_string(i + 1);
    if (auto checked = check_account(seed); !checked) return fail(checked.error().context(where));
    if (!emails.insert(account_email(seed.email)).second) {
      return fail(Error("the email address is given twice").context(where));
    }
  }
  return std::move(file->accounts);
}

}  // namespace tw::control_plane
