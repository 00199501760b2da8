#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pernu::templates {

// The pieces of a template's source, as the text-template language defines them.
enum class Token {
  error,  // the text is the message
  eof,
  text,        // plain text between actions
  comment,     // {{/* ... */}}
  leftDelim,   // {{
  rightDelim,  // }}
  space,       // a run of blanks inside an action
  leftParen,
  rightParen,
  pipe,       // |
  declare,    // :=
  assign,     // =
  character,  // another printable character, such as ","
  boolean,    // true, false
  charConstant,
  number,
  string,      // "..." with the quotes
  rawString,   // `...` with the quotes
  identifier,  // a function name
  field,       // .Name
  variable,    // $ or $name
  dot,         // .
  // Keywords.
  block,
  breakKeyword,
  continueKeyword,
  define,
  elseKeyword,
  end,
  ifKeyword,
  nil,
  range,
  templateKeyword,
  with,
};

struct Item {
  Token token;
  std::string text;
  int line;  // where the item starts, from 1
};

// Splits the source into items, ending with eof or with the first error. The trim markers "{{- "
// and " -}}" remove the white space before and after the action from the neighbouring text.
std::vector<Item> lex(std::string_view source);

}  // namespace pernu::templates
