/*
 * Checks the parser by writing its trees back as template text with dump and comparing that with
 * the expected form. parse returns a set of trees looked up by name: the main one under the name
 * passed in, and one for each define or block. Error tests compare the complete message, and the
 * last test feeds in nesting thousands of levels deep.
 */
#include <gtest/gtest.h>

#include "templates/parse_tree.hpp"

namespace pernu::templates {
namespace {

// The parser rejects a function name outside this set, so each function used in a valid source
// below must be listed, and "nothere" must stay out.
const std::set<std::string> kFunctions = {"printf", "len", "index", "json", "and", "or", "not", "eq"};

// The tree written back in the language, roughly as it was written.
std::string dump(const NodePtr& n) {
  // Lets callers pass an absent part without testing for it first.
  if (!n) return "";
  std::string out;
  auto join = [&](const std::vector<NodePtr>& nodes, const std::string& sep) {
    std::string s;
    for (size_t i = 0; i < nodes.size(); ++i) s += (i ? sep : "") + dump(nodes[i]);
    return s;
  };
  // A variable's first name already holds its dollar sign, so "$" and "X" join to "$.X" without a
  // leading dot, while a field's "X" and "Y" need one to give ".X.Y".
  auto names = [&](const std::vector<std::string>& parts, bool leadingDot) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) s += (i || leadingDot ? "." : "") + parts[i];
    return s;
  };
  // Shared by if, range and with, which keep their parts in the same members. The else is written
  // whenever the tree has that list, even if it is empty.
  auto control = [&](const std::string& word) {
    std::string s = "{{" + word + " " + dump(n->pipe) + "}}" + dump(n->list);
    if (n->elseList) s += "{{else}}" + dump(n->elseList);
    return s + "{{end}}";
  };
  switch (n->kind) {
    case NodeKind::list:
      return join(n->children, "");
    case NodeKind::text:
      return "\"" + n->text + "\"";
    case NodeKind::action:
      return "{{" + dump(n->pipe) + "}}";
    // The assigns flag is the one thing that tells {{$x = 4}} from {{$x := 4}} in the tree, so it
    // picks the operator here.
    case NodeKind::pipe: {
      std::string decl;
      for (size_t i = 0; i < n->declared.size(); ++i) decl += (i ? ", " : "") + n->declared[i];
      if (!decl.empty()) decl += n->assigns ? " = " : " := ";
      return decl + join(n->children, " | ");
    }
    case NodeKind::command:
      return join(n->children, " ");
    case NodeKind::function:
      return n->text;
    case NodeKind::field:
      return names(n->names, true);
    case NodeKind::variable:
      return names(n->names, false);
    // The parentheses are written here because a pipe's own text has none.
    case NodeKind::chain:
      return "(" + dump(n->first) + ")" + names(n->names, true);
    case NodeKind::string:
      return "\"" + n->text + "\"";
    case NodeKind::ifNode:
      return control("if");
    case NodeKind::range:
      return control("range");
    case NodeKind::with:
      return control("with");
    case NodeKind::templateCall:
      return "{{template \"" + n->text + "\"" + (n->pipe ? " " + dump(n->pipe) : "") + "}}";
    case NodeKind::breakNode:
      return "{{break}}";
    case NodeKind::continueNode:
      return "{{continue}}";
    // Kinds without a case of their own, such as the dot and numbers, are written as their text.
    default:
      return n->text;
  }
}

// Text is dumped in quotes, which shows where one node ends: a removed comment leaves "a" and "b"
// as two nodes. An else if becomes an if inside the else list, so its dump ends with two {{end}}.
TEST(Parser, TreesOfTheLanguage) {
  struct Case {
    std::string source, tree;
  } cases[] = {
      {"", ""},
      {"hello", "\"hello\""},
      {"{{.}}", "{{.}}"},
      {"{{.X.Y}} {{$.X}}", "{{.X.Y}}\" \"{{$.X}}"},
      {"{{$x := 3}}{{$x}}{{$x = 4}}", "{{$x := 3}}{{$x}}{{$x = 4}}"},
      {"{{printf \"%d\" .N | len}}", "{{printf \"%d\" .N | len}}"},
      {"{{(index .A 1).B}}", "{{(index .A 1).B}}"},
      {"{{if .X}}a{{else if .Y}}b{{else}}c{{end}}",
       "{{if .X}}\"a\"{{else}}{{if .Y}}\"b\"{{else}}\"c\"{{end}}{{end}}"},
      {"{{range $i, $v := .L}}{{$i}}{{break}}{{else}}none{{end}}",
       "{{range $i, $v := .L}}{{$i}}{{break}}{{else}}\"none\"{{end}}"},
      {"{{with $x := .A}}{{$x}}{{end}}", "{{with $x := .A}}{{$x}}{{end}}"},
      {"{{template \"t\" .}}{{template `u`}}", "{{template \"t\" .}}{{template \"u\"}}"},
      {"a {{- /* gone */ -}} b", "\"a\"\"b\""},
      {"{{\"\\u00e9\\t\\x41\"}}", "{{\"é\tA\"}}"},
  };
  for (const auto& c : cases) {
    auto trees = parse("t", c.source, kFunctions);
    // Must come before value(), and it ends the test at the first source that fails to parse.
    ASSERT_TRUE(trees.ok()) << c.source << ": " << trees.error().text();
    EXPECT_EQ(dump(trees.value().at("t")), c.tree) << c.source;
  }
}

// A define leaves nothing in the main tree, whereas a block leaves a template call with the
// block's own pipe at the place where it stood.
TEST(Parser, DefinitionsAndBlocksAreTreesOfTheirOwn) {
  auto trees = parse("main", "{{define \"a\"}}A{{.}}{{end}}x{{block \"b\" .}}B{{end}}", kFunctions);
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  EXPECT_EQ(dump(trees.value().at("a")), "\"A\"{{.}}");
  EXPECT_EQ(dump(trees.value().at("b")), "\"B\"");
  EXPECT_EQ(dump(trees.value().at("main")), "\"x\"{{template \"b\" .}}");
}

// Lexer errors such as "unclosed action" come through with the template name and line put in
// front. Two variables are accepted in a range but not in a plain action, and three are too many
// even there. A variable declared by with is gone after its {{end}}.
TEST(Parser, ErrorsNameTheTemplateAndTheLine) {
  struct Case {
    std::string source, error;
  } cases[] = {
      {"{{.X", "template: t:1: unclosed action"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"a\n{{if .X}}", "template: t:2: unexpected EOF"},
      {"{{nothere 1}}", "template: t:1: function \"nothere\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{with $x := 3}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{range .}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{.X | 3}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{template .X}}", "template: t:1: unexpected \".X\" in template clause"},
      {"{{template .}}", "template: t:1: unexpected <.> in template clause"},
      {"{{$x, $y := 1}}", "template: t:1: too many declarations in command"},
      {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: too many declarations in range"},
      {"{{\"abc\".X}}", "template: t:1: unexpected . after term \"abc\""},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{ ) }}", "template: t:1: unexpected right paren"},
      // Found by fuzzing: an error item after a blank once sent the parser round in circles.
      {"{{$\n\x1c", "template: t:2: unrecognized character in action: U+001C '\x1c'"},
  };
  for (const auto& c : cases) {
    auto trees = parse("t", c.source, kFunctions);
    ASSERT_FALSE(trees.ok()) << c.source;
    EXPECT_EQ(trees.error().text(), c.error) << c.source;
  }
}

// Two kinds of nesting are tried, parentheses within an expression and control blocks within each
// other. The 5000 ifs have no {{end}}, so the depth error must also come before the one for an
// unexpected end of input.
TEST(Parser, DeepNestingIsRefusedNotOverflowingTheStack) {
  for (const std::string& source : {"{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}",
                                    [] {
                                      std::string s;
                                      for (int i = 0; i < 5000; ++i) s += "{{if 1}}";
                                      return s;
                                    }()}) {
    auto got = parse("t", source, kFunctions);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "template: t:1: max expression depth exceeded");
  }
  // The limit must still leave room for 200 levels of parentheses.
  std::string fine = "{{" + std::string(200, '(') + "1" + std::string(200, ')') + "}}";
  EXPECT_TRUE(parse("t", fine, kFunctions));
}

}  // namespace
}  // namespace pernu::templates
