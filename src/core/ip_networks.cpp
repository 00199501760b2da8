/*
 * Turns CIDR text into address bytes plus a prefix length, and tests an address by comparing its
 * leading bits with each network's. Both sides go through addressBytes(), so a mapped address and
 * its IPv4 form compare equal. One invalid entry fails the whole list.
 */
#include "core/ip_networks.hpp"

#include <boost/asio/ip/address.hpp>

namespace pernu {
namespace {

// The address's bytes, an IPv4-mapped IPv6 address as its IPv4 form; false when it is none.
bool addressBytes(const std::string& text, bool& v6, std::string& bytes) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  v6 = address.is_v6();
  if (v6) {
    auto b = address.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = address.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  return true;
}

// Both strings must hold at least `prefix` bits. A prefix of 12 compares the first byte whole and
// the second under the mask 0xf0; a prefix of 0 compares nothing and matches.
bool samePrefix(const std::string& a, const std::string& b, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix; bit += 8) {
    unsigned bits = std::min(8u, prefix - bit);
    auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    if ((static_cast<unsigned char>(a[bit / 8]) & mask) != (static_cast<unsigned char>(b[bit / 8]) & mask)) return false;
  }
  return true;
}

}  // namespace

Result<IpNetworks> IpNetworks::parse(const std::vector<std::string>& cidrs) {
  IpNetworks list;
  for (const auto& cidr : cidrs) {
    Network n;
    size_t slash = cidr.find('/');
    if (!addressBytes(cidr.substr(0, slash), n.v6, n.bytes)) return Error::make("invalid network " + cidr);
    // A mapped network has already become IPv4 here, so its prefix counts within 32 bits.
    unsigned width = unsigned(n.bytes.size() * 8);
    n.prefix = width;
    if (slash != std::string::npos) {
      std::string digits = cidr.substr(slash + 1);
      // Digits and length are checked before std::stoul, which therefore sees 999 at most and
      // cannot throw.
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(digits) > width) {
        return Error::make("invalid network " + cidr);
      }
      n.prefix = unsigned(std::stoul(digits));
    }
    list.networks_.push_back(std::move(n));
  }
  return list;
}

bool IpNetworks::contains(const std::string& address) const {
  if (networks_.empty()) return true;
  bool v6;
  std::string bytes;
  if (!addressBytes(address, v6, bytes)) return false;
  for (const auto& n : networks_) {
    // The family is compared first, because samePrefix() would read past four IPv4 bytes under a
    // longer IPv6 prefix.
    if (n.v6 == v6 && samePrefix(n.bytes, bytes, n.prefix)) return true;
  }
  return false;
}

}  // namespace pernu
