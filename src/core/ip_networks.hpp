#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace pernu {

// A list of IP networks in CIDR notation ("10.0.0.0/8", "2001:db8::/32"; a bare address is a
// network of one). An empty list contains every address.
class IpNetworks {
 public:
  static Result<IpNetworks> parse(const std::vector<std::string>& cidrs);
  // Whether the address (IPv4 or IPv6 text; an IPv4-mapped IPv6 address counts as IPv4) lies in
  // one of the networks. Text that is no address is in none.
  bool contains(const std::string& address) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::string bytes;  // the network's address, 4 or 16 bytes
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

}  // namespace pernu
