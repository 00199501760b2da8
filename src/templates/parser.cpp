/*
 * Turns a template's source into one syntax tree per named template, by recursive descent over the
 * items from lex. parse builds a Parser and calls parseMain, which sends top-level definitions to
 * the tree set and other text and actions to the main list. Lists, control structures, pipelines,
 * commands, operands and terms call one another downwards, and a parenthesis leads from term back
 * to pipeline. They share the read position, the variables in scope and the nesting counters.
 * Errors are thrown as ParseError and become a Result error in parse.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/quote.hpp"
#include "core/utf8.hpp"
#include "templates/lexer.hpp"
#include "templates/parse_tree.hpp"

namespace pernu::templates {

namespace {

// A parse error; the message is already in its final form.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value of a Go string literal ("..." with escapes, or `raw`); nullopt when it is malformed.
std::optional<std::string> unquote(const std::string& literal) {
  if (literal.size() < 2) return std::nullopt;
  if (literal.front() == '`') return literal.substr(1, literal.size() - 2);
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // After the step, i must still lie before the closing quote: for a literal of quote,
    // backslash, quote, i becomes 2 and 3 > 2 refuses it.
    if (++i + 1 > literal.size() - 1) return std::nullopt;
    char e = literal[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Keeps literal[i + n], the last digit, inside the string; with too few digits the loop
        // meets a character that is not a hex digit and refuses it.
        if (i + n >= literal.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int h = hexDigitValue(literal[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + uint32_t(h);
        }
        i += n;
        if (e == 'x') {
          out += char(v);
        } else {
          if (v > 0x10ffff || (v >= 0xd800 && v < 0xe000)) return std::nullopt;
          appendUtf8(out, v);
        }
        break;
      }
      default:
        // Octal escapes take exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A,
        // while \400 is 256 and does not fit a byte. i already stands on the first digit, hence
        // the step of 2 afterwards.
        if (e >= '0' && e <= '7' && i + 2 < literal.size()) {
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = literal[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + uint32_t(d - '0');
          }
          if (v > 255) return std::nullopt;
          out += char(v);
          i += 2;
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// How an item shows in "unexpected ..." messages.
std::string describe(const Item& item) {
  if (item.token == Token::eof) return "EOF";
  if (item.token == Token::error) return item.text;
  // Relies on the order of Token: the keywords stand last, from block on, so a new token that is
  // not a keyword must go before block.
  if (item.token >= Token::block || item.token == Token::dot) return "<" + item.text + ">";  // keywords
  std::string quoted;
  std::string shown = item.text.size() > 10 ? item.text.substr(0, 10) : item.text;
  quoted += '"';
  for (char c : shown) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return item.text.size() > 10 ? quoted + "..." : quoted;
}

class Parser {
 public:
  // functions and trees are kept as references and must outlive the parser. items must not be
  // empty, since at() falls back on the last entry.
  Parser(std::string name, std::vector<Item> items, const std::set<std::string>& functions, Trees& trees)
      : name_(std::move(name)), items_(std::move(items)), functions_(functions), trees_(trees) {}

  // The whole source: definitions go to the tree set, the rest is the main template.
  NodePtr parseMain() {
    auto root = newNode(NodeKind::list, peek().line);
    while (peek().token != Token::eof) {
      if (peek().token == Token::leftDelim) {
        // define is recognised by looking past the delimiter; for another action the position goes
        // back so that textOrAction reads it from its delimiter. No other place accepts define, so
        // inside a list it fails as an unexpected item.
        size_t mark = pos_;
        next();
        if (nextNonSpace().token == Token::define) {
          parseDefinition();
          continue;
        }
        pos_ = mark;
      }
      auto [n, marker] = textOrAction();
      // Token::eof as the marker means that no marker was met; an end or else at this level has no
      // open control structure to close.
      if (marker != Token::eof)
        fail("unexpected " + std::string(marker == Token::end ? "{{end}}" : "{{else}}"));
      if (n) root->children.push_back(n);
    }
    return root;
  }

 private:
  using MutableNode = std::shared_ptr<Node>;

  MutableNode newNode(NodeKind kind, int line) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = line;
    return n;
  }

  // The line is that of the item last consumed, not last peeked at, so a caller that wants the
  // offending item's line has to read it first.
  [[noreturn]] void fail(const std::string& message) {
    throw ParseError("template: " + name_ + ":" + std::to_string(items_[lastRead_].line) + ": " + message);
  }
  [[noreturn]] void unexpected(const Item& item, const std::string& context) {
    if (item.token == Token::error) fail(item.text);
    fail("unexpected " + describe(item) + " in " + context);
  }

  // Reading past the end gives the last item (eof or an error) again; stepping back with --pos_
  // always returns to the item just read.
  const Item& at(size_t i) const { return items_[std::min(i, items_.size() - 1)]; }
  const Item& peek() const { return at(pos_); }
  const Item& next() {
    lastRead_ = std::min(pos_, items_.size() - 1);
    return at(pos_++);
  }
  const Item& nextNonSpace() {
    while (peek().token == Token::space) next();
    return next();
  }
  // Unlike peek this consumes the blanks. Code to which a blank matters, as between two arguments,
  // has to use peek or next, or save pos_ beforehand.
  const Item& peekNonSpace() {
    while (peek().token == Token::space) next();
    return peek();
  }
  const Item& expect(Token token, const std::string& context) {
    const Item& item = nextNonSpace();
    if (item.token != token) unexpected(item, context);
    return item;
  }

  void parseDefinition() {
    const std::string context = "define clause";
    const Item& nameItem = nextNonSpace();
    std::string name = templateName(nameItem, context);
    expect(Token::rightDelim, context);
    auto [list, end] = itemList();
    if (end != Token::end) fail("unexpected {{else}} in " + context);
    addTree(name, list);
  }

  void addTree(const std::string& name, const NodePtr& list) {
    // An empty definition does not replace an existing one.
    auto found = trees_.find(name);
    // Empty means no nodes, or a single text of white space; comments leave no node and so do not
    // count. The first definition of a name is stored even when empty.
    bool empty =
        list->children.empty() || (list->children.size() == 1 && list->children[0]->kind == NodeKind::text &&
                                   list->children[0]->text.find_first_not_of(" \t\r\n") == std::string::npos);
    if (found != trees_.end() && empty) return;
    trees_[name] = list;
  }

  std::string templateName(const Item& item, const std::string& context) {
    if (item.token != Token::string && item.token != Token::rawString) unexpected(item, context);
    auto value = unquote(item.text);
    if (!value) fail("invalid syntax");
    return *value;
  }

  // Nesting of parentheses and control structures deeper than this is refused, rather than
  // exhausting the stack.
  static constexpr int kMaxDepth = 1000;
  // Lowers the count when the method holding it is left, by return or by exception. itemList and
  // pipeline each hold one, so 1000 open levels of the two together pass and the next one fails.
  struct Nested {
    explicit Nested(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxDepth) parser.fail("max expression depth exceeded");
    }
    ~Nested() { --parser.depth_; }
    Parser& parser;
  };

  // A list of nodes up to {{end}} or {{else}}, which is returned beside it.
  std::pair<NodePtr, Token> itemList() {
    Nested nested(*this);
    auto list = newNode(NodeKind::list, peek().line);
    while (peekNonSpace().token != Token::eof) {
      auto [n, marker] = textOrAction();
      if (marker != Token::eof) return {list, marker};
      if (n) list->children.push_back(n);
    }
    fail("unexpected EOF");
  }

  // A node, or the {{end}} / {{else}} marker that ends a list.
  std::pair<NodePtr, Token> textOrAction() {
    const Item& item = nextNonSpace();
    switch (item.token) {
      case Token::text: {
        auto n = newNode(NodeKind::text, item.line);
        n->text = item.text;
        return {n, Token::eof};
      }
      case Token::comment:
        return {nullptr, Token::eof};
      case Token::leftDelim:
        return action();
      default:
        unexpected(item, "input");
    }
  }

  std::pair<NodePtr, Token> action() {
    const Item& item = nextNonSpace();
    switch (item.token) {
      case Token::block:
        return {blockControl(), Token::eof};
      case Token::breakKeyword:
      case Token::continueKeyword: {
        bool isBreak = item.token == Token::breakKeyword;
        int line = item.line;
        std::string word = isBreak ? "{{break}}" : "{{continue}}";
        const Item& close = nextNonSpace();
        if (close.token != Token::rightDelim) unexpected(close, word);
        // rangeDepth_ counts the range bodies around this point. It is 0 in the {{else}} part of
        // an outermost range, so break is refused there.
        if (rangeDepth_ == 0) fail(word + " outside {{range}}");
        return {newNode(isBreak ? NodeKind::breakNode : NodeKind::continueNode, line), Token::eof};
      }
      case Token::elseKeyword: {
        // "else if" and "else with" are taken by the enclosing control.
        Token after = peekNonSpace().token;
        // For {{else if}} the keyword stays unread so that control can go on from it; a plain
        // {{else}} is consumed with its delimiter. In a range, which has no such form, the keyword
        // then fails as unexpected input.
        if (after != Token::ifKeyword && after != Token::with) expect(Token::rightDelim, "else");
        return {nullptr, Token::elseKeyword};
      }
      case Token::end:
        expect(Token::rightDelim, "end");
        return {nullptr, Token::end};
      case Token::ifKeyword:
        return {control(NodeKind::ifNode, "if", item.line), Token::eof};
      case Token::range:
        return {control(NodeKind::range, "range", item.line), Token::eof};
      case Token::with:
        return {control(NodeKind::with, "with", item.line), Token::eof};
      case Token::templateKeyword:
        return {templateControl(), Token::eof};
      default:
        break;
    }
    --pos_;  // the item belongs to the pipeline
    auto n = newNode(NodeKind::action, item.line);
    n->pipe = pipeline("command", Token::rightDelim);
    return {n, Token::eof};
  }

  NodePtr control(NodeKind kind, const std::string& context, int line) {
    // Variables declared in the pipeline or in either list go out of scope at the end, when vars_
    // is cut back to this size.
    size_t vars = vars_.size();
    auto n = newNode(kind, line);
    n->pipe = pipeline(context, Token::rightDelim);
    // Raised after the pipeline and lowered before the else list, as neither belongs to the loop
    // body.
    if (kind == NodeKind::range) ++rangeDepth_;
    auto [list, marker] = itemList();
    if (kind == NodeKind::range) --rangeDepth_;
    n->list = list;
    if (marker == Token::elseKeyword) {
      Token after = peekNonSpace().token;
      if ((kind == NodeKind::ifNode && after == Token::ifKeyword) ||
          (kind == NodeKind::with && after == Token::with)) {
        // {{else if}} becomes an else list with one nested control of the same kind. That call
        // reads up to the single {{end}} closing the whole chain, so none is expected here: "if a,
        // else if b, end" gives an if on a whose elseList holds an if on b.
        const Item& keyword = next();
        auto elseList = newNode(NodeKind::list, keyword.line);
        elseList->children.push_back(control(kind, context, keyword.line));
        n->elseList = elseList;
      } else {
        auto [elseList, end] = itemList();
        if (end != Token::end) fail("expected end; found {{else}}");
        n->elseList = elseList;
      }
    }
    vars_.resize(vars);
    return n;
  }

  NodePtr templateControl() {
    const std::string context = "template clause";
    const Item& nameItem = nextNonSpace();
    auto n = newNode(NodeKind::templateCall, nameItem.line);
    n->text = templateName(nameItem, context);
    // With no argument the pipe stays null; otherwise the item just read starts the pipeline and
    // is put back.
    if (nextNonSpace().token != Token::rightDelim) {
      --pos_;
      n->pipe = pipeline(context, Token::rightDelim);
    }
    return n;
  }

  NodePtr blockControl() {
    const std::string context = "block clause";
    const Item& nameItem = nextNonSpace();
    auto n = newNode(NodeKind::templateCall, nameItem.line);
    n->text = templateName(nameItem, context);
    // A block is a template call plus a definition of the same name. The pipeline belongs to the
    // call, so it is read before the scope is swapped and may use the variables around the block.
    n->pipe = pipeline(context, Token::rightDelim);
    std::vector<std::string> outer = vars_;
    vars_ = {"$"};  // the block's body is a template of its own
    // A break in the body cannot leave a range around the block, so the count starts at 0 and is
    // put back afterwards.
    int depth = rangeDepth_;
    rangeDepth_ = 0;
    auto [list, end] = itemList();
    if (end != Token::end) fail("unexpected {{else}} in " + context);
    vars_ = outer;
    rangeDepth_ = depth;
    addTree(n->text, list);
    return n;
  }

  NodePtr pipeline(const std::string& context, Token end) {
    Nested nested(*this);
    auto pipe = newNode(NodeKind::pipe, peekNonSpace().line);
    // Declarations: "$x :=", "$x =", and in range "$i, $v :=".
    for (;;) {
      if (peekNonSpace().token != Token::variable) break;
      // Only the item after a variable shows whether it starts a declaration. mark lies before any
      // blank between the two, so going back also restores the blank that tells $x .A (two
      // operands) from $x.A (one).
      size_t mark = pos_;
      const Item& variable = next();
      const Item& following = peekNonSpace();
      if (following.token == Token::assign || following.token == Token::declare) {
        pipe->assigns = following.token == Token::assign;
        nextNonSpace();
        pipe->declared.push_back(variable.text);
        if (!pipe->assigns) vars_.push_back(variable.text);
        break;
      }
      if (following.token == Token::character && following.text == ",") {
        nextNonSpace();
        pipe->declared.push_back(variable.text);
        vars_.push_back(variable.text);
        // {{range $i, $v := .}} takes two rounds: $i is stored at the comma, giving size 1, then
        // $v at the := sign. A comma after the second variable finds size 2 and fails, as does a
        // comma outside range.
        if (context == "range" && pipe->declared.size() < 2) {
          Token t = peekNonSpace().token;
          if (t == Token::variable || t == Token::rightDelim || t == Token::rightParen) continue;
          fail("range can only initialize variables");
        }
        fail("too many declarations in " + context);
      }
      pos_ = mark;
      break;
    }
    // Called for the check alone: it fails on an unknown name, and the node it returns is dropped.
    if (pipe->assigns) {
      for (const auto& v : pipe->declared) useVariable(v);
    }
    for (;;) {
      const Item& item = nextNonSpace();
      if (item.token == end) {
        if (pipe->children.empty()) fail("missing value for " + context);
        // A constant or dot cannot head a stage after the first: in {{.A | 1}} the command at
        // index 1 is reported as stage 2. children[0] exists because command never returns an
        // empty node.
        for (size_t i = 1; i < pipe->children.size(); ++i) {
          switch (pipe->children[i]->children[0]->kind) {
            case NodeKind::boolean:
            case NodeKind::dot:
            case NodeKind::nil:
            case NodeKind::number:
            case NodeKind::string:
              fail("non executable command in pipeline stage " + std::to_string(i + 1));
            default:
              break;
          }
        }
        return pipe;
      }
      switch (item.token) {
        case Token::boolean:
        case Token::charConstant:
        case Token::dot:
        case Token::field:
        case Token::identifier:
        case Token::number:
        case Token::nil:
        case Token::rawString:
        case Token::string:
        case Token::variable:
        case Token::leftParen:
          --pos_;
          pipe->children.push_back(command());
          break;
        default:
          unexpected(item, context);
      }
    }
  }

  // Reads operands parted by blanks until a pipe or a closing item. The pipe is consumed, but the
  // delimiter or parenthesis is left for pipeline, which knows which of the two it waits for.
  NodePtr command() {
    auto cmd = newNode(NodeKind::command, peekNonSpace().line);
    for (;;) {
      peekNonSpace();
      if (auto operand = this->operand()) cmd->children.push_back(operand);
      const Item& item = next();
      // After a blank another operand may follow; two operands with no blank between them are an
      // error. With a trailing blank, as in {{f }}, the next round's operand is null and the
      // delimiter ends the command.
      if (item.token == Token::space) continue;
      if (item.token == Token::rightDelim || item.token == Token::rightParen) {
        --pos_;
      } else if (item.token != Token::pipe) {
        unexpected(item, "operand");
      }
      break;
    }
    if (cmd->children.empty()) fail("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    // Looks with peek, not peekNonSpace: a field belongs to the term only when no blank stands
    // between them, so (f).A is one operand and (f) .A is two.
    if (!node || peek().token != Token::field) return node;
    std::vector<std::string> fields;
    while (peek().token == Token::field) fields.push_back(next().text.substr(1));
    switch (node->kind) {
      case NodeKind::field:
      case NodeKind::variable: {
        // Finished nodes are const, so a copy is extended: $x followed by .A.B gives the names $x,
        // A, B.
        auto longer = std::make_shared<Node>(*node);
        longer->names.insert(longer->names.end(), fields.begin(), fields.end());
        return longer;
      }
      case NodeKind::boolean:
      case NodeKind::string:
      case NodeKind::number:
      case NodeKind::nil:
      case NodeKind::dot:
        fail("unexpected . after term \"" + node->text + "\"");
      default: {
        auto chain = newNode(NodeKind::chain, node->line);
        chain->first = node;
        chain->names = fields;
        return chain;
      }
    }
  }

  // Returns null, with the item put back, when no operand starts here; command decides whether
  // that is an error.
  NodePtr term() {
    const Item& item = nextNonSpace();
    switch (item.token) {
      case Token::identifier: {
        if (!functions_.contains(item.text)) fail("function \"" + item.text + "\" not defined");
        auto n = newNode(NodeKind::function, item.line);
        n->text = item.text;
        return n;
      }
      case Token::dot: {
        auto n = newNode(NodeKind::dot, item.line);
        n->text = ".";
        return n;
      }
      case Token::nil: {
        auto n = newNode(NodeKind::nil, item.line);
        n->text = "nil";
        return n;
      }
      case Token::variable:
        return useVariable(item.text, item.line);
      case Token::field: {
        auto n = newNode(NodeKind::field, item.line);
        n->names.push_back(item.text.substr(1));
        return n;
      }
      case Token::boolean: {
        auto n = newNode(NodeKind::boolean, item.line);
        n->boolean = item.text == "true";
        n->text = item.text;
        return n;
      }
      case Token::number:
      case Token::charConstant: {
        auto n = newNode(NodeKind::number, item.line);
        n->text = item.text;
        if (!(item.token == Token::charConstant ? charConstant(*n) : numberConstant(*n))) {
          fail("illegal number syntax: " + quote(item.text));
        }
        return n;
      }
      case Token::leftParen:
        return pipeline("parenthesized pipeline", Token::rightParen);
      case Token::string:
      case Token::rawString: {
        auto value = unquote(item.text);
        if (!value) fail("invalid syntax");
        auto n = newNode(NodeKind::string, item.line);
        n->text = *value;
        return n;
      }
      default:
        --pos_;
        return nullptr;
    }
  }

  // A character constant such as 'a' or '\n' is the integer of its code point.
  static bool charConstant(Node& n) {
    const std::string& t = n.text;
    if (t.size() < 3 || t.front() != '\'' || t.back() != '\'') return false;
    std::string inner = t.substr(1, t.size() - 2);
    uint32_t cp = 0;
    if (inner[0] == '\\') {
      // unquote knows the escapes of double-quoted strings, so the quote escapes are handled
      // apart: \' is accepted here and \" refused below.
      if (inner == "\\'") {
        cp = '\'';
      } else {
        auto value = unquote("\"" + inner + "\"");
        if (!value || value->empty() || inner == "\\\"") return false;
        size_t len = value->size() == 1 ? 1 : decodeUtf8(*value, 0, cp);
        if (len != value->size()) return false;
        if (len == 1) cp = static_cast<unsigned char>((*value)[0]);
      }
    } else if (decodeUtf8(inner, 0, cp) != inner.size()) {
      return false;
    }
    n.integer = cp;
    return true;
  }

  // Integers in decimal, 0x, 0o, 0b or leading-zero octal form and floating-point constants,
  // with "_" between digits, as the language writes them. Integers beyond 64 bits are refused.
  static bool numberConstant(Node& n) {
    std::string t;
    for (char c : n.text) {
      if (c != '_') t += c;
    }
    if (t.empty()) return false;
    size_t start = t[0] == '+' || t[0] == '-' ? 1 : 0;
    std::string body = t.substr(start);
    bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    // In hex, e is a digit and only p marks a float: 0x1e is the integer 30, 1e3 the float 1000.
    bool isFloat = hex ? body.find_first_of("pP") != std::string::npos : body.find_first_of(".eE") != std::string::npos;
    if (body.empty() || (!std::isdigit(static_cast<unsigned char>(body[0])) && body[0] != '.')) return false;
    if (isFloat) {
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(t.c_str(), &end);
      // The whole text must be used up. Overflow to infinity is refused, while a value too small
      // to represent is kept as strtod rounds it.
      if (end != t.c_str() + t.size() || (errno == ERANGE && std::isinf(d))) return false;
      n.floating = true;
      n.real = d;
      return true;
    }
    int base = 10;
    size_t digits = 0;
    // A lone 0 stays decimal. Another leading zero without a letter means octal, so 010 is 8, and
    // 08 fails because 8 is no octal digit.
    if (body.size() > 1 && body[0] == '0') {
      switch (body[1]) {
        case 'x': case 'X': base = 16; digits = 2; break;
        case 'o': case 'O': base = 8; digits = 2; break;
        case 'b': case 'B': base = 2; digits = 2; break;
        default: base = 8; digits = 1;
      }
    }
    std::string number = body.substr(digits);
    if (number.empty()) return false;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude, base);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    bool negative = t[0] == '-';
    // The negative range reaches one further, so a magnitude of 2^63 is accepted only with a minus
    // sign. Negating it while still unsigned avoids a signed overflow.
    if (magnitude > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
    n.integer = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    n.real = double(n.integer);
    return true;
  }

  NodePtr useVariable(const std::string& name, int line = 0) {
    if (std::find(vars_.begin(), vars_.end(), name) == vars_.end()) {
      fail("undefined variable \"" + name + "\"");
    }
    auto n = newNode(NodeKind::variable, line);
    n->names.push_back(name);
    return n;
  }

  std::string name_;
  std::vector<Item> items_;
  const std::set<std::string>& functions_;
  Trees& trees_;
  size_t pos_ = 0;
  size_t lastRead_ = 0;
  // Names in scope at the current position, innermost last; $ is there from the start and in each
  // block body.
  std::vector<std::string> vars_{"$"};
  int rangeDepth_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Trees> parse(const std::string& name, std::string_view source,
                    const std::set<std::string>& functions) {
  Trees trees;
  // An error drops the trees gathered so far, so the caller gets either the full set or the
  // message.
  try {
    Parser parser(name, lex(source), functions, trees);
    auto root = parser.parseMain();
    auto found = trees.find(name);
    // A main template without nodes does not displace a {{define}} of the same name, but it is
    // stored when there is none, so a successful result has an entry for name.
    bool emptyMain = root->children.empty();
    if (found == trees.end() || !emptyMain) trees[name] = root;
  } catch (const ParseError& e) {
    return Error::make(e.what());
  }
  return trees;
}

}  // namespace pernu::templates
