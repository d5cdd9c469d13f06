// A computer as it leaves the process, found nearby or saved as a link: never its token.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvanet::server {

struct ComputerLinkSummary {
  std::string id;
  std::string name;
  std::string address;
  std::string fingerprint;
  bool operator==(const ComputerLinkSummary&) const = default;
};
// {"id", "name", "address", "fingerprint"}, in this order.
nlohmann::ordered_json to_json_value(const ComputerLinkSummary& summary);

}  // namespace korvanet::server
