/*
 * Runs templates from source text to printed output and compares the result, or the error text,
 * character for character. Most tests hand a table of cases to check, which gives each row a fresh
 * fixture and passes it through run; run parses, executes and reports a failure of either stage in
 * the same Error. The remaining tests call run, execute or shortestFloat themselves, because they
 * need their own limits, a second run of one template, or no template at all.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "templates/format.hpp"
#include "templates/template.hpp"

namespace pernu::templates {
namespace {

// The data most cases run on: a decoded JSON document, numbers as doubles.
nlohmann::json fixture() {
  // The parser stores 1 as a JSON integer; templates see a double because of what happens after
  // this point, which is why {{eq .one 1.0}} holds and {{eq .one 1}} is an error. Object keys are
  // sorted by nlohmann::json itself, so the z, a, m order written here is already gone in the
  // result.
  return nlohmann::json::parse(R"({
    "name": "alpha", "empty": "", "zero": 0, "one": 1, "big": 1000000, "half": 0.5, "yes": true, "no": false,
    "nothing": null, "list": ["a", "b", "c"], "none": [], "nums": [3, 1, 2],
    "map": {"z": 26, "a": 1, "m": 13}, "nested": {"inner": {"deep": "down"}}, "html": "<a href='x'>&</a>"
  })");
}

struct Case {
  const char* name;
  const char* source;
  const char* want;  // the output, or the error when error is set
  // Rows with three values expect success; a trailing true turns want into the expected error
  // text.
  bool error = false;
};

// Sets err on both paths, so an Error left over from an earlier call is overwritten, also by a
// success. A parse failure returns an empty string without executing anything.
std::string run(const std::string& source, nlohmann::json& data, Error& err, const Limits& limits = {}) {
  auto t = TextTemplate::parse("t", source);
  if (!t) {
    err = t.error();
    return "";
  }
  // Returned even when execution fails, so callers can look at what was printed before the error.
  std::string out;
  err = t->execute(out, Value::json(data), limits);
  return out;
}

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built anew for each row because run takes the data by mutable reference; one row cannot
    // change what the next sees.
    auto data = fixture();
    Error err;
    std::string out = run(c.source, data, err);
    if (c.error) {
      EXPECT_TRUE(err) << c.name << ": printed " << out;
      // EXPECT_TRUE does not stop the loop, so without this test a row that wrongly succeeded
      // would also compare the text of an unset error.
      if (err) {
        EXPECT_EQ(err.text(), c.want) << c.name;
      }
    } else {
      EXPECT_FALSE(err) << c.name << ": " << (err ? err.text() : "");
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

// A piped value becomes the last argument of the next command: "put" | printf "%s%s" "out" calls
// printf with "out" and then "put", and the "output" it gives is quoted by the final %q. In the
// comment row the first comment keeps the blank before it, while the trimmed one takes the blank
// before c, giving "a bc".
TEST(Execute, TheLanguagesDocumentedExamples) {
  check({
      {"quoted string", R"({{"\"output\""}})", R"("output")"},
      {"raw string", "{{`\"output\"`}}", R"("output")"},
      {"function call", R"({{printf "%q" "output"}})", R"("output")"},
      {"piped argument", R"({{"output" | printf "%q"}})", R"("output")"},
      {"parenthesized", R"({{printf "%q" (print "out" "put")}})", R"("output")"},
      {"elaborate pipe", R"({{"put" | printf "%s%s" "out" | printf "%q"}})", R"("output")"},
      {"longer pipe", R"({{"output" | printf "%s" | printf "%q"}})", R"("output")"},
      {"with dot", R"({{with "output"}}{{printf "%q" .}}{{end}})", R"("output")"},
      {"with variable", R"({{with $x := "output" | printf "%q"}}{{$x}}{{end}})", R"("output")"},
      {"with variable used", R"({{with $x := "output"}}{{printf "%q" $x}}{{end}})", R"("output")"},
      {"variable piped", R"({{with $x := "output"}}{{$x | printf "%q"}}{{end}})", R"("output")"},
      {"trim markers", "{{23 -}} < {{- 45}}", "23<45"},
      {"comment", "a {{/* a comment */}}b{{- /* trimmed */ -}} c", "a bc"},
  });
}

// A null prints as <no value> when it is the action's own result but as <nil> through print.
// Assignment with = reaches the outer $x, so its row prints 2; := inside the if makes a second $x
// that ends with the if, so that row prints 2 and then the untouched 1.
TEST(Execute, FieldsVariablesAndPlainText) {
  check({
      {"field", "{{.name}}", "alpha"},
      {"nested field", "{{.nested.inner.deep}}", "down"},
      {"missing key", "{{.absent}}", "<no value>"},
      {"missing chain", "{{.absent.deeper}}", "<no value>"},
      {"null member", "{{.nothing}}", "<no value>"},
      {"index missing", R"({{index . "absent"}})", "<no value>"},
      {"print nil", "{{print .nothing}}", "<nil>"},
      {"numbers are doubles", "{{.one}} {{.big}} {{.half}} {{1e6}} {{1.5}} {{-7}}", "1 1e+06 0.5 1e+06 1.5 -7"},
      {"integer literals", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{'a'}} {{'\\n'}}", "31 15 15 5 1000 97 10"},
      {"booleans", "{{.yes}} {{.no}} {{true}}", "true false true"},
      {"list", "{{.list}} {{.none}}", "[a b c] []"},
      {"map sorted", "{{.map}}", "map[a:1 m:13 z:26]"},
      {"root variable", "{{with .nested}}{{$.name}}/{{.inner.deep}}{{end}}", "alpha/down"},
      {"declare and assign", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"scoped declaration", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"variable field", "{{$n := .nested}}{{$n.inner.deep}}", "down"},
      {"chained field", "{{(index .nested \"inner\").deep}}", "down"},
  });
}

// and and or return an operand, not a boolean: {{and 1 0 2}} stops at 0, and {{or 0 ""}} gives its
// last operand, the empty string, hence the blank at the end of the expected text. Index 9 is
// outside the three-element list and would be an error, so printing false shows that the second
// operand was not evaluated.
TEST(Execute, ConditionsFollowTheLanguagesTruth) {
  check({
      {"if true", "{{if .yes}}y{{else}}n{{end}}", "y"},
      {"empty string", "{{if .empty}}y{{else}}n{{end}}", "n"},
      {"zero", "{{if .zero}}y{{else}}n{{end}}", "n"},
      {"empty list", "{{if .none}}y{{else}}n{{end}}", "n"},
      {"missing", "{{if .absent}}y{{else}}n{{end}}", "n"},
      {"else if", "{{if .no}}a{{else if .one}}b{{else}}c{{end}}", "b"},
      {"with else", "{{with .absent}}x{{else}}none{{end}}", "none"},
      {"with else with", "{{with .absent}}x{{else with .name}}{{.}}{{end}}", "alpha"},
      {"and gives the deciding value", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}", "0 2 3 "},
      {"and stops early", "{{and .no (index .list 9)}}", "false"},
      {"not", "{{not .empty}} {{not .name}}", "true false"},
  });
}

// With = the loop writes to the outer variables, which keep the last pair after the loop: 2 and c.
// The error for a string quotes just the opening {{range .name}}, without body or end.
TEST(Execute, RangeOverListsMapsAndIntegers) {
  check({
      {"list", "{{range .list}}[{{.}}]{{end}}", "[a][b][c]"},
      {"index and element", "{{range $i, $e := .list}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"one variable is the element", "{{range $e := .list}}{{$e}}{{end}}", "abc"},
      {"map in key order", "{{range $k, $v := .map}}{{$k}}:{{$v}},{{end}}", "a:1,m:13,z:26,"},
      {"empty list else", "{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"missing else", "{{range .absent}}x{{else}}empty{{end}}", "empty"},
      {"break", "{{range .list}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"continue", "{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"assigning variables", "{{$i := 0}}{{$e := 0}}{{range $i, $e = .list}}{{end}}{{$i}}{{$e}}", "2c"},
      {"range over a string", "{{range .name}}{{end}}", "template: t:1: executing \"t\" at <{{range .name}}>: range can't iterate over alpha", true},
  });
}

// The redefined block prints new although the definition comes after it, because the whole source
// is parsed before anything runs. The recursive template prints nothing, so an output limit could
// not stop it; the depth limit does, and the error names R, the template running at that moment,
// instead of t.
TEST(Execute, DefineTemplateAndBlock) {
  check({
      {"define and call", R"({{define "T"}}<{{.}}>{{end}}{{template "T" .name}})", "<alpha>"},
      {"call without data", R"({{define "T"}}{{.}}{{end}}{{template "T"}})", "<no value>"},
      {"block", R"({{block "B" .list}}{{len .}}{{end}})", "3"},
      {"redefined block", R"({{block "B" .}}old{{end}}{{define "B"}}new{{end}})", "new"},
      {"unknown template", R"({{template "nope"}})", "template: t:1: executing \"t\" at <{{template \"nope\"}}>: no such template \"nope\"", true},
      {"recursion is bounded", R"({{define "R"}}{{template "R" .}}{{end}}{{template "R" .}})",
       "template: R:1: executing \"R\" at <{{template \"R\" .}}>: exceeded maximum template depth (100)", true},
  });
}

// print puts a blank between two operands when neither is a string, so 1 2 "a" 3 "b" "c" becomes
// "1 2a3bc"; println separates regardless. eq with several operands compares the first with each
// of the others, so {{eq 1 2 1}} is true. Slices exclude the end index: 1 to 3 of alpha is "lp".
// Indexing a string gives a byte value, 97 for a.
TEST(Execute, BuiltinFunctions) {
  check({
      {"len", "{{len .list}} {{len .name}} {{len .map}}", "3 5 3"},
      {"index list", "{{index .list 1}} {{index .nested \"inner\" \"deep\"}}", "b down"},
      {"index string", "{{index .name 0}}", "97"},
      {"slice", "{{slice .list 1}} {{slice .list 1 2}} {{slice .name 1 3}}", "[b c] [b] lp"},
      {"print spacing", R"({{print 1 2 "a" 3 "b" "c"}})", "1 2a3bc"},
      {"println", R"({{println 1 "a"}})", "1 a\n"},
      {"eq", R"({{eq .name "alpha"}} {{eq 1 2 1}} {{eq .one 1.0}} {{eq .nothing nil}})", "true true true true"},
      {"ne lt le gt ge", R"({{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt "b" "a"}} {{ge 1.5 2.5}})", "true true true true false"},
      {"html", "{{html .html}}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
      {"js", R"({{js "a'b\"<=>&\\"}})", R"(a\'b\"\u003C\u003D\u003E\u0026\\)"},
      {"urlquery", R"({{urlquery "a b&c/é"}})", "a+b%26c%2F%C3%A9"},
      {"escapers print several operands", "{{html 1 2}}", "1 2"},
  });
}

// Mismatched, missing and surplus arguments are reported inside the output and are not errors, so
// those rows expect success. A star takes its number from the arguments first: 4 is the width for
// 7, and 1 the precision for 2.25. That value lies exactly between 2.2 and 2.3 and goes to the
// even digit, 2.2.
TEST(Execute, Printf) {
  check({
      {"verbs", R"({{printf "%s %d %v %q %t %x %X %%" "s" 42 .list "q" true 255 "hi"}})", "s 42 [a b c] \"q\" true ff 6869 %"},
      {"floats", R"({{printf "%f %.2f %e %g %v" 1.5 3.14159 1234.5 0.000012 .big}})",
       "1.500000 3.14 1.234500e+03 1.2e-05 1e+06"},
      {"widths", R"({{printf "[%5s][%-5s][%05d][%+d][%x]" "ab" "ab" 42 7 -255}})", "[   ab][ab   ][00042][+7][-ff]"},
      {"star width", R"({{printf "[%*d][%.*f]" 4 7 1 2.25}})", "[   7][2.2]"},
      {"wrong verb", R"({{printf "%d %s" "x" 1.5}})", "%!d(string=x) %!s(float64=1.5)"},
      {"missing and extra", R"({{printf "%d %d" 1}}|{{printf "%d" 1 "x" 2}})", "1 %!d(MISSING)|1%!(EXTRA string=x, int=2)"},
      {"quote escapes", R"({{printf "%q" "a\tb\"c\u00e9"}})", R"("a\tb\"cé")"},
      {"type", R"({{printf "%T %T %T %T" 1 .half .list .map}})", "int float64 []interface {} map[string]interface {}"},
      {"nil", R"({{printf "%v %d" nil nil}})", "<nil> %!d(<nil>)"},
  });
}

// Parse errors carry the template name and line; execution errors add the node, and those raised
// within a builtin also "error calling" with its name. A field of an explicit null is an error,
// unlike {{.absent.deeper}}, which prints <no value>.
TEST(Execute, ErrorsNameTheTemplateLineAndNode) {
  check({
      {"unknown function", "{{nope 1}}", "template: t:1: function \"nope\" not defined", true},
      {"unclosed action", "a\n{{.name", "template: t:2: unclosed action", true},
      {"bad number", "{{1x}}", "template: t:1: bad number syntax: \"1x\"", true},
      {"number beyond 64 bits", "{{99999999999999999999}}", "template: t:1: illegal number syntax: \"99999999999999999999\"", true},
      {"index out of range", "line\n{{index .list 5}}",
       "template: t:2: executing \"t\" at <index .list 5>: error calling index: index out of range: 5", true},
      {"index with a float", "{{index .list .one}}",
       "template: t:1: executing \"t\" at <index .list .one>: error calling index: cannot index slice/array with type float64", true},
      {"comparing a double and an integer", "{{eq .one 1}}",
       "template: t:1: executing \"t\" at <eq .one 1>: error calling eq: incompatible types for comparison", true},
      {"ordering booleans", "{{lt true false}}",
       "template: t:1: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison", true},
      {"field of a string", "{{.name.first}}",
       "template: t:1: executing \"t\" at <.name.first>: can't evaluate field first in type string", true},
      {"field of null", "{{.nothing.x}}",
       "template: t:1: executing \"t\" at <.nothing.x>: nil pointer evaluating interface {}.x", true},
      {"arguments to a map key", "{{.name 1}}", "template: t:1: executing \"t\" at <.name>: name is not a method but has arguments", true},
      {"wrong arity", "{{len}}", "template: t:1: executing \"t\" at <len>: wrong number of args for len: want 1 got 0", true},
      {"nil command", "{{nil}}", "template: t:1: executing \"t\" at <nil>: nil is not a command", true},
      {"argument to a constant", "{{1 2}}", "template: t:1: executing \"t\" at <1>: can't give argument to non-function 1", true},
      {"len of a number", "{{len 3}}", "template: t:1: executing \"t\" at <len 3>: error calling len: len of type int", true},
      {"call", "{{call .name}}", "template: t:1: executing \"t\" at <call .name>: error calling call: non-function of type string", true},
  });
}

TEST(Execute, OutputAndStepsAreBounded) {
  auto data = fixture();
  Error err;
  Limits small;
  // Ten one-byte texts fit exactly; the eleventh raises the error, and the ten already written
  // stay in out.
  small.maxOutput = 10;
  std::string out = run("{{range 100}}x{{end}}", data, err, small);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "template: t:1: executing \"t\" at <x>: output exceeds 10 bytes");
  EXPECT_EQ(out, "xxxxxxxxxx");

  // The empty loop body prints nothing, so the step count has to end this run.
  Limits few;
  few.maxSteps = 1000;
  run("{{range 100000000}}{{end}}", data, err, few);
  ASSERT_TRUE(err);
  // Searches for the message alone, leaving open at which node the count runs out.
  EXPECT_NE(err.text().find("execution exceeds 1000 steps"), std::string::npos) << err.text();
}

// A $x kept from the first run would make the second print 0 instead of 1.
TEST(Execute, ATemplateRunsAgainWithFreshVariables) {
  auto t = TextTemplate::parse("t", "{{$x := .}}{{$x}}");
  ASSERT_TRUE(t);
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_FALSE(t->execute(out, Value::integer(i)));
    EXPECT_EQ(out, std::to_string(i));
  }
}

// The expected text has the fewest digits that read back as the same double, so 0.1 + 0.2 needs 17
// of them. Exponents begin at 1e6 and below 0.0001. Comparing text also tells -0 from 0, which
// compare equal as numbers.
TEST(Format, ShortestFloats) {
  struct {
    double in;
    const char* want;
  } cases[] = {{0, "0"},          {-0.0, "-0"},       {1, "1"},          {123456, "123456"},
               {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"}, {-2.5, "-2.5"}, {1e300, "1e+300"}};
  for (const auto& c : cases) EXPECT_EQ(shortestFloat(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pernu::templates
