/*
 * Compares two texts by splitting them into lines, computing an edit script over those lines and
 * walking the script once to write hunks. The script's lines are views into the caller's texts, so
 * nothing is copied until the output is built. The walk carries its position in the script and in
 * both texts from hunk to hunk, which the line numbers in the hunk headers depend on.
 */
#include "elastic/unified_diff.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <vector>

namespace pernu {
namespace {

// "a\nb\n" and "a\nb" both give two lines, "a\n\n" gives "a" and an empty line, and an empty text
// gives none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    // Capped because a last line without a newline ends at the text's size, and removing more than
    // that is undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

struct ScriptLine {
  std::string_view text;
  char mark;  // ' ', '-' or '+'
};

// The shortest edit script between the two, each run of changes with its removals first.
std::vector<ScriptLine> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  dtl::Diff<std::string_view, std::vector<std::string_view>> diff(a, b);
  diff.compose();
  std::vector<ScriptLine> script;
  // Additions wait here until the run of changes ends: -x +p -y +q comes out as -x -y +p +q.
  std::vector<ScriptLine> added;
  for (const auto& [line, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      script.insert(script.end(), added.begin(), added.end());
      added.clear();
      script.push_back({line, ' '});
    } else if (info.type == dtl::SES_DELETE) {
      script.push_back({line, '-'});
    } else {
      added.push_back({line, '+'});
    }
  }
  script.insert(script.end(), added.begin(), added.end());
  return script;
}

// "start,count" as diff writes it: "start" alone for one line, the line before for none.
std::string range(size_t before, size_t count) {
  // With 4 lines before the hunk, one line gives "5", three give "5,3" and none gives "4,0".
  if (count == 1) return std::to_string(before + 1);
  return std::to_string(count == 0 ? before : before + 1) + "," + std::to_string(count);
}

}  // namespace

std::string unifiedDiff(std::string_view oldText, std::string_view newText, const std::string& oldName,
                        const std::string& newName, int context) {
  auto script = editScript(splitLines(oldText), splitLines(newText));
  const size_t n = script.size();
  const size_t around = size_t(std::max(context, 0));
  auto nextChange = [&](size_t from) {
    while (from < n && script[from].mark == ' ') ++from;
    return from;
  };
  std::string out;
  size_t oldLine = 0, newLine = 0;  // lines of each text before script[done]
  size_t done = 0;                  // script lines accounted for
  for (size_t change = nextChange(0); change < n;) {
    size_t begin = std::max(change >= around ? change - around : 0, done);
    // Extend over every change whose gap to the next is at most twice the context.
    size_t end = change;
    for (;;) {
      while (end < n && script[end].mark != ' ') ++end;
      size_t next = nextChange(end);
      if (next == n || next - end > 2 * around) {
        end = std::min(end + around, n);
        change = next;
        break;
      }
      end = next;
    }
    // The lines skipped between hunks are unchanged, so both counters advance.
    for (; done < begin; ++done) {
      oldLine += script[done].mark != '+';
      newLine += script[done].mark != '-';
    }
    size_t oldCount = 0, newCount = 0;
    std::string body;
    for (size_t i = begin; i < end; ++i) {
      oldCount += script[i].mark != '+';
      newCount += script[i].mark != '-';
      body += script[i].mark;
      body += script[i].text;
      body += '\n';
    }
    if (out.empty()) out = "--- " + oldName + "\n+++ " + newName + "\n";
    out += "@@ -" + range(oldLine, oldCount) + " +" + range(newLine, newCount) + " @@\n" + body;
    // Advanced only after the header is written, since range takes the number of lines before the
    // hunk.
    oldLine += oldCount;
    newLine += newCount;
    done = end;
  }
  return out;
}

}  // namespace pernu
