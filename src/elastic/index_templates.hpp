#pragma once

#include <string>
#include <vector>

namespace pernu {

// The index templates of the export, one per kind of document: the daily indices of that kind
// get their device IDs as keywords, their times as dates, and the embedded configurations stored
// but not indexed (thousands of fields otherwise).
struct IndexTemplate {
  std::string name;  // under /_index_template/
  std::string body;  // JSON
  int version = 0;   // its "version": an installed template below it is replaced
};
const std::vector<IndexTemplate>& indexTemplates();

}  // namespace pernu
