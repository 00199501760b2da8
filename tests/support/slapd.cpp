/*
 * Sets up a private OpenLDAP server with plain and TLS listeners on loopback, filled with a small
 * fixed directory of people. The constructor issues a server certificate from one of two
 * process-wide CAs, loads configuration and entries offline with slapadd, then starts slapd and
 * waits for both ports. Clients are given the trusted CA through caFile(), so a server built with
 * trusted set to false presents a certificate they cannot verify.
 */
#include "support/slapd.hpp"

#include "support/syncthing.hpp"


#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace pernu::testing {
namespace {

void run(const std::vector<std::string>& argv) {
  auto r = runProcess(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

// A CA (certificate and key) in the directory.
void makeCA(const std::string& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so signing with it later asks for no passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

// The CAs live as long as the test program: one trusted, one never trusted.
const std::string& caDirectory() {
  // The static makes both CAs on the first call, and every later server in the process reuses
  // them.
  static const std::string dir = [] {
    TempDir* holder = new TempDir();  // kept to the end of the program
    makeCA(holder->path(), "trusted-ca");
    makeCA(holder->path(), "stranger-ca");
    return holder->path();
  }();
  return dir;
}

const char* kPeople = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=org
objectClass: organizationalUnit
ou: groups

dn: uid=alice,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: alice
cn: Alice
givenName: Alice
sn: Liddell
displayName: Alice in Wonderland
mail: alice@example.org
sAMAccountName: Alice
userPassword: alice-pw

dn: uid=bob,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: bob
cn: Bob
givenName: Bob
sn: Builder
mail: bob@example.org
sAMAccountName: bob
userPassword: bob-pw

dn: uid=carol,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: carol
cn: Carol
sn: Onlysurname
mail: carol@example.org
sAMAccountName: carol
userPassword: carol-pw

dn: uid=twin1,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: twin1
cn: Twin One
sn: One
sAMAccountName: twin@example.org
userPassword: twin-pw

dn: uid=twin2,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: twin2
cn: Twin Two
sn: Two
mail: twin@example.org
sAMAccountName: twin2
userPassword: twin-pw

dn: uid=odd,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
objectClass: pernuAccount
uid: odd
cn: Odd
sn: Name
sAMAccountName: o*d(d)
userPassword: odd-pw

dn: cn=pernu-admins,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: pernu-admins
member: uid=bob,ou=people,dc=example,dc=org
)";

// The paths under dir must match the files the constructor creates. bind_anon_dn lets a bind with
// a DN but an empty password succeed as anonymous, so such a success proves no identity. Anonymous
// clients can use userPassword to authenticate but read nothing; reading entries takes a bound
// user. sAMAccountName is declared here because the included schemas lack it, and it ignores case,
// so alice matches Alice.
std::string config(const std::string& dir) {
  return R"(dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: )" + dir + R"(/slapd.pid
olcAllows: bind_anon_dn
olcTLSCACertificateFile: )" + dir + R"(/ca.pem
olcTLSCertificateFile: )" + dir + R"(/server.pem
olcTLSCertificateKeyFile: )" + dir + R"(/server.key

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif

include: file:///etc/ldap/schema/cosine.ldif

include: file:///etc/ldap/schema/inetorgperson.ldif

dn: cn=account,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: account
olcAttributeTypes: ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcObjectClasses: ( 1.3.6.1.4.1.55555.1.1 NAME 'pernuAccount' AUXILIARY MAY sAMAccountName )

dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcDbDirectory: )" + dir + R"(/data
olcSuffix: dc=example,dc=org
olcRootDN: cn=admin,dc=example,dc=org
olcRootPW: admin-secret
olcAccess: {0}to attrs=userPassword by anonymous auth by self write by * none
olcAccess: {1}to * by users read by * none
)";
}

}  // namespace

std::string Slapd::caFile() { return caDirectory() + "/trusted-ca.pem"; }

int Slapd::closedPort() { return freePort(); }

Slapd::Slapd(const std::string& dir, bool trusted) {
  std::string ca = caDirectory() + (trusted ? "/trusted-ca" : "/stranger-ca");
  // copy_file fails when the target exists, so each server needs a fresh directory.
  std::filesystem::copy_file(ca + ".pem", dir + "/ca.pem");
  writeText(dir + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // The serial file lies in the server's own directory rather than beside the shared CA.
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
       "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-out", dir + "/server.pem", "-days", "2", "-extfile",
       dir + "/san.ext"});
  std::filesystem::create_directories(dir + "/slapd.d");
  std::filesystem::create_directories(dir + "/data");
  writeText(dir + "/config.ldif", config(dir));
  writeText(dir + "/people.ldif", kPeople);
  // Database 0 is the configuration and must be loaded first: the second call reads it from
  // slapd.d to find database 1, the one declared as {1}mdb.
  run({"slapadd", "-n0", "-F", dir + "/slapd.d", "-l", dir + "/config.ldif"});
  run({"slapadd", "-n1", "-F", dir + "/slapd.d", "-l", dir + "/people.ldif"});
  port_ = freePort();
  tlsPort_ = freePort();
  std::string urls = "ldap://" + address() + "/ ldaps://" + tlsAddress() + "/";
  // Given -d, even with level 0, slapd stays in the foreground. Otherwise it would detach, and the
  // process held here would no longer be the server.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/slapd", "-d", "0", "-h", urls, "-F", dir + "/slapd.d"}, dir + "/slapd.log");
  // Each port has up to 5 seconds, one after the other.
  if (!waitForPort(port_, std::chrono::seconds(5)) || !waitForPort(tlsPort_, std::chrono::seconds(5))) throw std::runtime_error("slapd did not start: " + process_->output());
}

}  // namespace pernu::testing
