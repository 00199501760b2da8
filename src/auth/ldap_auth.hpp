#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/db.hpp"

namespace pernu {

// Checks users against LDAP directories instead of the store's accounts. Each login opens its own
// connection (LDAPS, or plain with StartTLS when asked, certificates verified against the host
// name by libldap's trust settings: ldap.conf, LDAPTLS_CACERT), binds as the service account,
// finds exactly one entry with the search pattern, binds as that entry with the password, and
// keeps the user record built from the entry for the process's life. The calls block: run them
// on the blocking pool.
class LDAP : public auther {
 public:
  struct Options {
    std::vector<std::string> Servers;  // host:port, tried in order
    std::string BindUser, BindPassword;
    bool TLS = false;       // LDAPS
    bool StartTLS = false;  // plain, then StartTLS
    std::string SearchBaseDN;
    std::string SearchPattern = "(|(sAMAccountName=%s)(mail=%s))";  // every %s: the escaped name
    // Members of this group (a DN) log in as administrators; empty: nobody does.
    std::string AdminGroupDN;
    // A directory that does not answer must not hold a login forever.
    std::chrono::seconds ConnectTimeout{10};
    std::chrono::seconds OperationTimeout{30};
  };

  explicit LDAP(Options options) : options_(std::move(options)) {}

  bool AuthIsExternal() override { return true; }
  Error Authenticate(const std::string& username, const std::string& password) override;
  // The record of a user who logged in since the start, by the name typed at login or the
  // record's own user name.
  Result<User> GetUser(const std::string& username) override;
  Result<User> GetUserByEmail(const std::string& email) override;
  Result<std::string> NewResetToken(const std::string& username) override;
  Result<std::string> CheckResetToken(const std::string& token) override;

 private:
  Options options_;
  std::mutex mu_;
  std::map<std::string, User> userCache_;
};

// The name as an LDAP filter value: *, (, ), \ and NUL as a backslash and two hex digits.
std::string escapeFilterValue(const std::string& value);

}  // namespace pernu
