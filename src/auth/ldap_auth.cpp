/*
 * Verifies a typed name and password against a directory and caches the resulting user record. A
 * login runs on one connection whose identity changes midway: the search and the group check use
 * the service account's rights, and the last bind switches to the user, so work that needs the
 * service account must come before it. Small owning structs release libldap's handles and messages
 * on every return path, and failures become Error values through ldapError. The mutex guards only
 * the cache, so slow directory calls do not hold up GetUser.
 */
#include "auth/ldap_auth.hpp"

#include <ldap.h>

#include <cstdio>
#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace pernu {
namespace {

// One directory connection, unbound and closed when it goes.
struct Connection {
  ::LDAP* ld = nullptr;
  // Deleting the copy operations also suppresses the implicit default constructor, so it is asked
  // for here. A copy would unbind the same handle twice.
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

// Code 49, for example, gives: LDAP result code 49 "Invalid credentials", followed by the server's
// own diagnostic if it sent one. Pass a null handle when none exists yet. The diagnostic is
// allocated for the caller, so it is freed even when empty.
Error ldapError(::LDAP* ld, int code) {
  std::string text = "LDAP result code " + std::to_string(code) + " \"" + ldap_err2string(code) + "\"";
  char* diagnostic = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
    if (*diagnostic) text += std::string(": ") + diagnostic;
    ldap_memfree(diagnostic);
  }
  return Error::make(text);
}

// The first value of each attribute that has one, by the name the server gave it, and every value
// of memberOf.
struct Entry {
  std::string dn;
  std::map<std::string, std::string> first;
  std::vector<std::string> memberOf;

  // A missing attribute reads as an empty string, which userOf uses to choose its fallbacks. The
  // lookup is case-sensitive.
  std::string value(const std::string& attribute) const {
    auto it = first.find(attribute);
    return it == first.end() ? "" : it->second;
  }
};

// Copies everything out of libldap's memory, so the entry stays usable after the search message is
// freed.
Entry readEntry(::LDAP* ld, LDAPMessage* message) {
  Entry entry;
  if (char* dn = ldap_get_dn(ld, message)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, message, &ber); name; name = ldap_next_attribute(ld, message, ber)) {
    berval** values = ldap_get_values_len(ld, message, name);
    for (int i = 0; values && values[i]; ++i) {
      // Built with the explicit length, because a directory value may hold NUL bytes.
      std::string value(values[i]->bv_val, values[i]->bv_len);
      if (i == 0) entry.first.emplace(name, value);
      if (std::string_view(name) == "memberOf") entry.memberOf.push_back(value);
    }
    ldap_value_free_len(values);
    ldap_memfree(name);
  }
  // The zero keeps ber_free from freeing the buffer, which still belongs to the message.
  ber_free(ber, 0);
  return entry;
}

// Only case is folded: two DNs that differ in spacing after a comma have different lengths and do
// not match. The casts matter because tolower is undefined for negative char values.
bool equalFoldingCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The display name falls back to given name plus surname; with "Ada" and no surname, "Ada " is
// trimmed to "Ada". A surname alone leaves the name empty.
User userOf(const Entry& entry, const std::string& name) {
  User user;
  user.Username = entry.value("sAMAccountName");
  if (user.Username.empty()) user.Username = name;
  user.Email = entry.value("mail");
  user.Name = entry.value("displayName");
  if (user.Name.empty() && !entry.value("givenName").empty()) {
    user.Name = trimSpace(entry.value("givenName") + " " + entry.value("sn"));
  }
  return user;
}

// Binding again on an open connection replaces its identity, which is how Authenticate moves from
// the service account to the user.
Error simpleBind(::LDAP* ld, const std::string& dn, const std::string& password) {
  berval credentials{password.size(), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  return rc == LDAP_SUCCESS ? Error() : ldapError(ld, rc);
}

// Frees the message even after a failed search, since libldap may return one along with an error.
// Pass it by reference: a copy would free the message twice.
struct SearchResult {
  LDAPMessage* message = nullptr;
  ~SearchResult() {
    if (message) ldap_msgfree(message);
  }
};

// Searches without a size or time limit of the directory's own; the connection's operation
// time-out still bounds the wait.
Error search(::LDAP* ld, const std::string& base, int scope, const std::string& filter, char** attributes,
             SearchResult& result) {
  // A null attribute list asks for all user attributes, and the zero asks for values as well as
  // names.
  int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), attributes, 0, nullptr, nullptr, nullptr,
                             LDAP_NO_LIMIT, &result.message);
  return rc == LDAP_SUCCESS ? Error() : ldapError(ld, rc);
}

}  // namespace

// Turns "a*" into "a\2a", so a typed name cannot act as a wildcard or close the filter early.
// UTF-8 multibyte characters pass through unchanged.
std::string escapeFilterValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A TLS context of the connection's own that trusts what libldap's settings trust (ldap.conf,
// LDAPTLS_CACERT, LDAPTLS_CACERTDIR) and always checks the certificate against the host name,
// whatever ldap.conf's TLS_REQCERT says. A new connection does not inherit the CA settings.
void useVerifyingTLS(::LDAP* ld) {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value) {
      ldap_set_option(ld, option, value);
      ldap_memfree(value);
    }
  }
  // The new context is built from the options set so far, so NEWCTX has to come last.
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  int clientSide = 0;
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &clientSide);
}

// A connection to the first server that takes one, or the last server's error.
Result<std::unique_ptr<Connection>> connect(const LDAP::Options& options) {
  Error last = Error::make("no LDAP server");
  for (const auto& server : options.Servers) {
    auto conn = std::make_unique<Connection>();
    std::string uri = (options.TLS ? "ldaps://" : "ldap://") + server;
    // This only parses the URI and allocates the handle; no network traffic happens yet, so a
    // failure has no server diagnostic to read.
    int rc = ldap_initialize(&conn->ld, uri.c_str());
    if (rc != LDAP_SUCCESS) {
      last = ldapError(nullptr, rc);
      continue;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(conn->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(conn->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    int never = LDAP_DEREF_NEVER;
    ldap_set_option(conn->ld, LDAP_OPT_DEREF, &never);
    timeval connectLimit{options.ConnectTimeout.count(), 0};
    ldap_set_option(conn->ld, LDAP_OPT_NETWORK_TIMEOUT, &connectLimit);
    timeval operationLimit{options.OperationTimeout.count(), 0};
    ldap_set_option(conn->ld, LDAP_OPT_TIMEOUT, &operationLimit);
    useVerifyingTLS(conn->ld);
    // Opens the socket now instead of at the first bind, so that an unreachable server moves the
    // loop on to the next one. The options above must be set before this, as LDAPS does its
    // handshake here.
    rc = ldap_connect(conn->ld);
    if (rc != LDAP_SUCCESS) {
      last = ldapError(conn->ld, rc);
      continue;
    }
    // Runs before any bind, so the passwords travel encrypted. With TLS set the session is already
    // encrypted and StartTLS is skipped.
    if (!options.TLS && options.StartTLS) {
      rc = ldap_start_tls_s(conn->ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        last = ldapError(conn->ld, rc);
        continue;
      }
    }
    return conn;
  }
  return last;
}

// Whether the entry belongs to the group: by its memberOf values, or by the group's member or
// uniqueMember values, read with the service account's rights.
bool inGroup(::LDAP* ld, const Entry& entry, const std::string& group) {
  for (const auto& dn : entry.memberOf) {
    if (equalFoldingCase(dn, group)) return true;
  }
  // A DN can itself contain backslashes or parentheses, so it needs escaping before it goes into a
  // filter.
  std::string dn = escapeFilterValue(entry.dn);
  std::string filter = "(|(member=" + dn + ")(uniqueMember=" + dn + "))";
  // "1.1" is the standard way to request no attributes: only the existence of a match matters.
  char noAttributes[] = "1.1";
  char* attributes[] = {noAttributes, nullptr};
  SearchResult found;
  // A failed check costs the user administrator rights but does not fail the login.
  if (Error e = search(ld, group, LDAP_SCOPE_BASE, filter, attributes, found)) {
    logf("LDAP admin group check for {}: {}", entry.dn, e.text());
    return false;
  }
  return ldap_count_entries(ld, found.message) > 0;
}

}  // namespace

Error LDAP::Authenticate(const std::string& username, const std::string& password) {
  // Many directories accept a bind with a DN and an empty password as an anonymous one and report
  // success, which would log anybody in.
  if (password.empty()) return Error::make("empty password");
  auto conn = connect(options_);
  if (!conn) {
    logf("LDAP server connection: {}", conn.error().text());
    return conn.error();
  }
  ::LDAP* ld = (*conn)->ld;
  if (Error e = simpleBind(ld, options_.BindUser, options_.BindPassword)) {
    logf("LDAP bind for {}: {}", options_.BindUser, e.text());
    return e;
  }
  std::string filter;
  const std::string escaped = escapeFilterValue(username);
  // Replaced text goes straight to the output and is not scanned again, so a name containing "%s"
  // stays literal. With the pattern "(mail=%s)" and the name "a*", the filter becomes
  // "(mail=a\2a)".
  for (size_t i = 0; i < options_.SearchPattern.size(); ++i) {
    if (options_.SearchPattern.compare(i, 2, "%s") == 0) {
      filter += escaped;
      ++i;
    } else {
      filter += options_.SearchPattern[i];
    }
  }
  SearchResult found;
  if (Error e = search(ld, options_.SearchBaseDN, LDAP_SCOPE_SUBTREE, filter, nullptr, found)) {
    logf("LDAP search for {}: {}", filter, e.text());
    return e;
  }
  int count = ldap_count_entries(ld, found.message);
  // No match and an ambiguous match both end here, before the user's password is tried.
  if (count != 1) {
    logf("LDAP search for {}: found {} entries", filter, count);
    return Error::make("wrong number of entries");
  }
  Entry entry = readEntry(ld, ldap_first_entry(ld, found.message));
  // Must precede the user's bind, because afterwards the connection has only the user's rights.
  bool admin = !options_.AdminGroupDN.empty() && inGroup(ld, entry, options_.AdminGroupDN);
  if (Error e = simpleBind(ld, entry.dn, password)) {
    logf("LDAP bind for {}: {}", entry.dn, e.text());
    return e;
  }
  User user = userOf(entry, username);
  user.Admin = admin;
  // Reached only after the password was accepted. Someone who typed a mail address is stored under
  // both that address and the account name, and a later login overwrites the records.
  std::lock_guard lock(mu_);
  userCache_[username] = user;
  userCache_[user.Username] = user;
  return {};
}

Result<User> LDAP::GetUser(const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = userCache_.find(username);
  if (it == userCache_.end()) return Error::make("not found");
  return it->second;
}

Result<User> LDAP::GetUserByEmail(const std::string&) { return Error::make("not implemented"); }
Result<std::string> LDAP::NewResetToken(const std::string&) { return Error::make("not implemented"); }
Result<std::string> LDAP::CheckResetToken(const std::string&) { return Error::make("not implemented"); }

}  // namespace pernu
