#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "storage/records.hpp"

namespace pernu {

// The server among `servers` that polls the device: the one with the highest rendezvous weight
// for the pair, so that a server joining or leaving moves only the devices it takes or had. Every
// server computes the same from the same names (the hash is this program's own, not the standard
// library's). Empty when there is no server.
std::string rendezvousOwner(const std::vector<std::string>& servers, const std::string& deviceID);

// Which of the listed devices this server polls, when several share one fleet: those whose
// rendezvous owner among the live servers is this one. A server that does not find itself live
// (its heartbeat failed) polls nothing, since the others have taken its devices.
class fleetShare {
 public:
  using LiveServers = std::function<Result<std::vector<std::string>>()>;
  fleetShare(std::string self, LiveServers live) : self_(std::move(self)), live_(std::move(live)) {}

  // The live servers' names as the database has them now. Blocks: run it on the blocking pool.
  Result<std::vector<std::string>> live() const;
  // The devices among those listed whose owner among `servers` (live()'s answer) is this server.
  std::vector<Device> mine(std::vector<Device> devices, const std::vector<std::string>& servers) const;

 private:
  std::string self_;
  LiveServers live_;
};

}  // namespace pernu
