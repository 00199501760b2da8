/*
 * Turns the items returned by lex into one string, so that a whole token stream is checked with a
 * single comparison. The helper items does this for the first two tests: one compares the full
 * string, the other just its end, where the error must stand. The line test reads the items
 * directly, since the string form leaves line numbers out.
 */
#include "templates/lexer.hpp"

#include <gtest/gtest.h>

namespace pernu::templates {
namespace {

// The items of a source in a compact form: token names with their text, "|" between items.
std::string items(std::string_view source) {
  // Indexed by the numeric value of Token, so the order must follow that enum exactly. A token
  // inserted in its middle shifts the names after it, and one added at its end without a name here
  // reads past the array.
  static const char* names[] = {"error", "eof",   "text",  "comment",  "{{",     "}}",    "_",
                                "(",     ")",     "pipe",  ":=",       "=",      "char",  "bool",
                                "charc", "num",   "str",   "raw",      "id",     "field", "var",
                                ".",     "block", "break", "continue", "define", "else",  "end",
                                "if",    "nil",   "range", "template", "with"};
  std::string out;
  for (const auto& item : lex(source)) {
    if (!out.empty()) out += "|";
    std::string name = names[static_cast<int>(item.token)];
    out += name;
    // These tokens are shown by name alone. A run of blanks is therefore "_" whatever its length,
    // even if it holds a newline.
    if (item.token != Token::eof && item.token != Token::leftDelim && item.token != Token::rightDelim &&
        item.token != Token::space && item.token != Token::leftParen && item.token != Token::rightParen) {
      out += " " + item.text;
    }
  }
  return out;
}

// A sign directly before a digit belongs to the number, so "1 -2" is two numbers with a blank
// between them. {{.A.B}} gives one field item per name, each with its dot. In the expected strings
// "pipe ||" is the pipe item with its text, followed by the separator.
TEST(Lexer, ItemsOfTheLanguage) {
  struct Case {
    std::string source, items;
  } cases[] = {
      {"", "eof"},
      {"plain text", "text plain text|eof"},
      {"{{}}", "{{|}}|eof"},
      {"{{.}}", "{{|. .|}}|eof"},
      {"a{{.Name}}b", "text a|{{|field .Name|}}|text b|eof"},
      {"{{.A.B}}", "{{|field .A|field .B|}}|eof"},
      {"{{$x := 3}}", "{{|var $x|_|:= :=|_|num 3|}}|eof"},
      {"{{$x = $}}", "{{|var $x|_|= =|_|var $|}}|eof"},
      {"{{$x.F}}", "{{|var $x|field .F|}}|eof"},
      {"{{range $i, $v := .}}", "{{|range range|_|var $i|char ,|_|var $v|_|:= :=|_|. .|}}|eof"},
      {"{{if true}}{{else}}{{end}}", "{{|if if|_|bool true|}}|{{|else else|}}|{{|end end|}}|eof"},
      {"{{printf \"%d\\n\" 1 | len}}", "{{|id printf|_|str \"%d\\n\"|_|num 1|_|pipe ||_|id len|}}|eof"},
      {"{{`raw\nstring`}}", "{{|raw `raw\nstring`|}}|eof"},
      {"{{'a' '\\n'}}", "{{|charc 'a'|_|charc '\\n'|}}|eof"},
      {"{{(index . 1).X}}", "{{|(|id index|_|. .|_|num 1|)|field .X|}}|eof"},
      {"{{1 -2 +3.5e-2 0x1F 0b101 0o17 1_000 .5 2i}}",
       "{{|num 1|_|num -2|_|num +3.5e-2|_|num 0x1F|_|num 0b101|_|num 0o17|_|num 1_000|_|num .5|_|num "
       "2i|}}|eof"},
      {"{{nil}}{{define \"x\"}}{{template \"x\" .}}{{block \"b\" .}}{{with .}}{{break}}{{continue}}",
       "{{|nil nil|}}|{{|define define|_|str \"x\"|}}|{{|template template|_|str \"x\"|_|. .|}}|{{|block "
       "block|_|"
       "str \"b\"|_|. .|}}|{{|with with|_|. .|}}|{{|break break|}}|{{|continue continue|}}|eof"},
      // Trim markers take the white space on their side, newlines included.
      {"a  \n {{- 3 -}} \n\tb", "text a|{{|num 3|}}|text b|eof"},
      {"a {{-3}} b", "text a |{{|num -3|}}|text  b|eof"},  // "-3" is a number, not a marker
      {"a {{ 3 }} b", "text a |{{|_|num 3|_|}}|text  b|eof"},
      // Comments.
      {"a{{/* note */}}b", "text a|comment /* note */|text b|eof"},
      {"a \n{{- /* note */ -}}\n b", "text a|comment /* note */|text b|eof"},
      {"{{/* x */}}{{/* y */}}", "comment /* x */|comment /* y */|eof"},
      {"line1\n{{.A}}\n{{.B}}", "text line1\n|{{|field .A|}}|text \n|{{|field .B|}}|eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(items(c.source), c.items) << c.source;
}

// An error item takes the place of eof as the last item; nothing may follow it. Good items before
// it are allowed: {{$x!}} still yields the delimiter and the variable first.
TEST(Lexer, ErrorsEndTheItems) {
  struct Case {
    std::string source, last;
  } cases[] = {
      {"{{", "error unclosed action"},
      {"{{.A", "error unclosed action"},
      {"{{\"abc}}", "error unterminated quoted string"},
      {"{{`abc}}", "error unterminated raw quoted string"},
      {"{{'a}}", "error unterminated character constant"},
      {"{{/* abc", "error unclosed comment"},
      {"{{/* abc */ x}}", "error comment ends before closing delimiter"},
      {"{{(1}}", "error unclosed left paren"},
      {"{{1)}}", "error unexpected right paren"},
      {"{{3x}}", "error bad number syntax: \"3x\""},
      {"{{-}}", "error bad number syntax: \"-\""},
      {"{{$x!}}", "error bad character U+0021 '!'"},
      {"{{a :}}", "error expected :="},
  };
  for (const auto& c : cases) {
    std::string all = items(c.source);
    // Comparing the end keeps the rows free of the leading items, yet an eof after the error would
    // fail.
    EXPECT_TRUE(all.ends_with(c.last)) << c.source << " gave " << all;
  }
}

TEST(Lexer, ItemsKnowTheirLines) {
  auto all = lex("one\ntwo {{.A\n}} three\n{{.B}}");
  std::vector<int> lines;
  for (const auto& i : all) lines.push_back(i.line);
  // text, {{, .A, space (spanning the newline), }}, text, {{, .B, }}, eof
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 2, 2, 3, 3, 4, 4, 4, 4}));
}

}  // namespace
}  // namespace pernu::templates
