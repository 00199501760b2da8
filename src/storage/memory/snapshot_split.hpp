#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pernu {

// A part of the snapshot document parsed on its own: a member's value, or one entry of a member
// read by entry (the device configurations and the folder summaries, most of a large document).
struct SnapshotPiece {
  std::string member;
  std::string_view text;             // in the text handed to split()
  std::optional<std::string> entry;  // the key, when the piece is one entry of its member
};

// Finds the pieces of a snapshot document that arrives in consecutive windows, so that the document
// is never whole in memory. It finds only where keys and values begin and end (strings, nesting,
// the commas and colons between them); each piece's own parser checks the rest.
class SnapshotSplitter {
 public:
  // Appends the pieces that end in `text`, which starts with what the last call left; returns how
  // much of the text it split. The rest begins a piece that is not whole yet: it goes at the front
  // of the next window. With `last`, the text ends the document, and all of it must split.
  Result<size_t> split(std::string_view text, bool last, std::vector<SnapshotPiece>& pieces);

  // The member was an object, read by entry.
  bool configsByEntry() const { return configsByEntry_; }
  bool summariesByEntry() const { return summariesByEntry_; }

 private:
  enum class Expect { Document, FirstMember, Member, AfterMember, FirstEntry, Entry, AfterEntry, End };
  Expect expect_ = Expect::Document;
  std::string entriesOf_;  // the member whose entries are being read
  bool configsByEntry_ = false, summariesByEntry_ = false;
};

}  // namespace pernu
