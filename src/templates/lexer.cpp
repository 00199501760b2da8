/*
 * Splits template source into a flat list of items: the literal text, and the tokens between {{
 * and }}. Lexer::run goes round three stages, lexText, lexLeftDelim and lexInsideAction, which
 * share the cursor pos_; a stage returns false once the final eof or error item is added, so a
 * list ends with exactly one of these. Trim markers are dealt with here by leaving blanks out and
 * do not show in the items. Strings, characters and numbers are only delimited, with quotes and
 * escapes kept as written.
 */
#include "templates/lexer.hpp"

#include <cctype>
#include <map>

namespace pernu::templates {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Every byte of a multi-byte UTF-8 character has the top bit set and counts as a letter, so names
// may hold such characters without any decoding.
bool isAlphaNumeric(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80); }

const std::map<std::string_view, Token>& keywords() {
  static const std::map<std::string_view, Token> words = {
      {".", Token::dot},
      {"block", Token::block},
      {"break", Token::breakKeyword},
      {"continue", Token::continueKeyword},
      {"define", Token::define},
      {"else", Token::elseKeyword},
      {"end", Token::end},
      {"if", Token::ifKeyword},
      {"range", Token::range},
      {"nil", Token::nil},
      {"template", Token::templateKeyword},
      {"with", Token::with},
  };
  return words;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Item> run() {
    while (lexText()) {
      if (!lexLeftDelim()) break;
      if (!lexInsideAction()) break;
    }
    return std::move(items_);
  }

 private:
  void emit(Token t, size_t from, size_t to) {
    items_.push_back({t, std::string(src_.substr(from, to - from)), lineAt(from)});
  }
  // Returns false so that a stage can end with return fail(...). The item gets the line of pos_,
  // which the comment errors set to the place to be reported.
  bool fail(const std::string& message) {
    items_.push_back({Token::error, message, lineAt(pos_)});
    return false;
  }
  // Counts on from the last offset asked for, which keeps the whole run linear. Offsets must
  // therefore not go backwards: a smaller one would get the later line.
  int lineAt(size_t at) {
    for (; counted_ < at; ++counted_) {
      if (src_[counted_] == '\n') ++line_;
    }
    return line_;
  }
  // "{{-" followed by a blank starts an action that trims the text before it.
  bool leftTrimAt(size_t at) const {
    // The blank is required because {{-3}} is the number -3, while {{- 3}} trims.
    size_t after = at + kLeftDelim.size();
    return after + 1 < src_.size() && src_[after] == '-' && isSpace(src_[after + 1]);
  }
  // A blank followed by "-}}" ends an action and trims the text after it.
  bool rightTrimAt(size_t at) const {
    return at + 4 <= src_.size() && isSpace(src_[at]) && src_.substr(at + 1, 3) == "-}}";
  }

  // Text up to the next action (or the end); false at the end.
  bool lexText() {
    size_t next = src_.find(kLeftDelim, pos_);
    size_t end = next == std::string_view::npos ? src_.size() : next;
    size_t textEnd = end;
    if (next != std::string_view::npos && leftTrimAt(next)) {
      while (textEnd > pos_ && isSpace(src_[textEnd - 1])) --textEnd;
    }
    // Empty text, also text trimmed to nothing, gives no item. The cursor still moves to end, past
    // the trimmed blanks.
    if (textEnd > pos_) emit(Token::text, pos_, textEnd);
    pos_ = end;
    if (next == std::string_view::npos) {
      items_.push_back({Token::eof, "", lineAt(pos_)});
      return false;
    }
    return true;
  }

  // At "{{": the delimiter, its trim marker, or a whole comment.
  bool lexLeftDelim() {
    size_t start = pos_;
    bool trim = leftTrimAt(pos_);
    // The marker is the minus and one blank, so a comment must open right after these two.
    size_t after = pos_ + kLeftDelim.size() + (trim ? 2 : 0);
    if (src_.substr(after, kLeftComment.size()) == kLeftComment) {
      size_t close = src_.find(kRightComment, after + kLeftComment.size());
      if (close == std::string_view::npos) {
        pos_ = start;
        return fail("unclosed comment");
      }
      size_t delim = close + kRightComment.size();
      bool trimAfter = rightTrimAt(delim);
      size_t rightAt = trimAfter ? delim + 2 : delim;
      if (src_.substr(rightAt, kRightDelim.size()) != kRightDelim) {
        pos_ = close;
        return fail("comment ends before closing delimiter");
      }
      emit(Token::comment, after, delim);
      pos_ = rightAt + kRightDelim.size();
      if (trimAfter) skipSpace();
      // A comment is no action: the text after it is read at once, and the result is that of the
      // next real delimiter, or false at the end.
      return lexText() ? lexLeftDelim() : false;
    }
    emit(Token::leftDelim, start, start + kLeftDelim.size());
    pos_ = after;
    parenDepth_ = 0;
    return true;
  }

  void skipSpace() {
    while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
  }

  // Inside "{{ }}" up to and including the right delimiter.
  bool lexInsideAction() {
    for (;;) {
      // Tested before the blanks, or the blank of " -}}" would become a space item. When two
      // blanks precede "-}}", the first is an item and the second belongs to the marker.
      if (rightTrimAt(pos_) || src_.substr(pos_, kRightDelim.size()) == kRightDelim) {
        bool trim = rightTrimAt(pos_);
        if (parenDepth_ > 0) return fail("unclosed left paren");
        if (trim) pos_ += 2;
        emit(Token::rightDelim, pos_, pos_ + kRightDelim.size());
        pos_ += kRightDelim.size();
        if (trim) skipSpace();
        return true;
      }
      if (pos_ >= src_.size()) return fail("unclosed action");
      char c = src_[pos_];
      size_t start = pos_;
      if (isSpace(c)) {
        // A blank run ends where a right trim marker starts.
        while (pos_ < src_.size() && isSpace(src_[pos_]) && !rightTrimAt(pos_)) ++pos_;
        if (pos_ == start) {  // the blank belongs to " -}}"
          continue;
        }
        emit(Token::space, start, pos_);
      } else if (c == '=') {
        ++pos_;
        emit(Token::assign, start, pos_);
      } else if (c == ':') {
        if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != '=') return fail("expected :=");
        pos_ += 2;
        emit(Token::declare, start, pos_);
      } else if (c == '|') {
        ++pos_;
        emit(Token::pipe, start, pos_);
      } else if (c == '"') {
        if (!lexQuote()) return false;
      } else if (c == '`') {
        size_t close = src_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return fail("unterminated raw quoted string");
        pos_ = close + 1;
        emit(Token::rawString, start, pos_);
      } else if (c == '$') {
        // A lone $ is a variable item too; $x.A gives $x and then .A.
        ++pos_;
        while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
        emit(Token::variable, start, pos_);
        if (!lexFieldChain()) return false;
      } else if (c == '\'') {
        if (!lexChar()) return false;
      } else if (c == '.') {
        // A digit is also alphanumeric, so the number test comes first: .5 is a number, .A a field
        // and a dot alone the dot item.
        if (pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
          if (!lexNumber()) return false;
        } else if (pos_ + 1 < src_.size() && isAlphaNumeric(src_[pos_ + 1])) {
          if (!lexFieldChain()) return false;
        } else {
          ++pos_;
          emit(Token::dot, start, pos_);
        }
      } else if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        // A sign is always taken as the start of a number; there is no item for a plus or minus
        // operator.
        if (!lexNumber()) return false;
      } else if (isAlphaNumeric(c)) {
        while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
        // The whole run is compared, so "iffy" is an identifier and not the keyword if.
        std::string_view word = src_.substr(start, pos_ - start);
        auto kw = keywords().find(word);
        if (kw != keywords().end()) {
          emit(kw->second, start, pos_);
        } else if (word == "true" || word == "false") {
          emit(Token::boolean, start, pos_);
        } else {
          emit(Token::identifier, start, pos_);
        }
        if (!atTerminator()) return fail("bad character " + quoteChar(src_[pos_]));
      } else if (c == '(') {
        ++pos_;
        ++parenDepth_;
        emit(Token::leftParen, start, pos_);
      } else if (c == ')') {
        ++pos_;
        // Only a surplus right paren shows here; a left paren still open is found at the right
        // delimiter.
        if (--parenDepth_ < 0) return fail("unexpected right paren");
        emit(Token::rightParen, start, pos_);
        if (!lexFieldChain()) return false;
      } else if (c > ' ' && c < 0x7f) {
        ++pos_;
        emit(Token::character, start, pos_);  // such as the comma of "$i, $v :="
      } else {
        return fail("unrecognized character in action: " + quoteChar(c));
      }
    }
  }

  static std::string quoteChar(char c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", static_cast<unsigned char>(c), c);
    return buf;
  }

  // Fields that follow without a blank: $x.A.B, (expr).A, .A.B.
  bool lexFieldChain() {
    // The cursor stands on the first dot, if there is one. .A.B gives .A and .B, each with its
    // dot.
    while (pos_ < src_.size() && src_[pos_] == '.' && pos_ + 1 < src_.size() &&
           isAlphaNumeric(src_[pos_ + 1])) {
      size_t start = pos_++;
      while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
      emit(Token::field, start, pos_);
    }
    if (!atTerminator()) return fail("bad character " + quoteChar(src_[pos_]));
    return true;
  }

  // What may follow a word: a blank, the end, an operator or the right delimiter.
  bool atTerminator() const {
    // The equals sign is not among them: $x:=1 passes, but an assignment needs a blank after the
    // name, as in $x = 1.
    if (pos_ >= src_.size()) return true;
    char c = src_[pos_];
    if (isSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return src_.substr(pos_, kRightDelim.size()) == kRightDelim;
  }

  bool lexQuote() {
    size_t start = pos_++;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail("unterminated quoted string");
      char c = src_[pos_++];
      // The character after a backslash is skipped unless it is a line break, so \" does not end
      // the string; whether the escape is valid is not checked here.
      if (c == '\\') {
        if (pos_ >= src_.size() || src_[pos_] == '\n') return fail("unterminated quoted string");
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    emit(Token::string, start, pos_);
    return true;
  }

  // Works as lexQuote does. How many characters stand between the quotes is not checked, so 'ab'
  // passes here.
  bool lexChar() {
    size_t start = pos_++;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail("unterminated character constant");
      char c = src_[pos_++];
      if (c == '\\') {
        if (pos_ >= src_.size() || src_[pos_] == '\n') return fail("unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    emit(Token::charConstant, start, pos_);
    return true;
  }

  // A number in Go's syntax: sign, 0x/0o/0b prefixes, underscores, fraction, exponent, imaginary.
  bool lexNumber() {
    size_t start = pos_;
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    std::string_view digits = "0123456789_";
    // A prefix swaps the digit set: 0x1F is read with the hexadecimal one. Other numbers, 017 too,
    // keep the decimal set.
    if (pos_ + 1 < src_.size() && src_[pos_] == '0') {
      char p = char(std::tolower(static_cast<unsigned char>(src_[pos_ + 1])));
      if (p == 'x') digits = "0123456789abcdefABCDEF_";
      if (p == 'o') digits = "01234567_";
      if (p == 'b') digits = "01_";
      if (p == 'x' || p == 'o' || p == 'b') pos_ += 2;
    }
    auto run = [&](std::string_view set) {
      while (pos_ < src_.size() && set.find(src_[pos_]) != std::string_view::npos) ++pos_;
    };
    run(digits);
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      run(digits);
    }
    // Only the hexadecimal set, with 23, has more than 11 characters. There e is a digit, so p
    // marks the exponent.
    bool hex = digits.size() > 11;
    if (pos_ < src_.size() &&
        std::string_view(hex ? "pP" : "eE").find(src_[pos_]) != std::string_view::npos) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      run("0123456789_");
    }
    if (pos_ < src_.size() && src_[pos_] == 'i') ++pos_;
    if (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) {
      // Takes one more character so that the message shows it: 3abc is reported as "3a".
      ++pos_;
      return fail("bad number syntax: \"" + std::string(src_.substr(start, pos_ - start)) + "\"");
    }
    // Nothing numeric followed the sign, as in "- 3".
    if (pos_ == start + 1 && (src_[start] == '+' || src_[start] == '-')) {
      return fail("bad number syntax: \"" + std::string(src_.substr(start, 1)) + "\"");
    }
    emit(Token::number, start, pos_);
    return true;
  }

  // A view, so the source has to outlive the run.
  std::string_view src_;
  size_t pos_ = 0;
  int parenDepth_ = 0;
  std::vector<Item> items_;
  // line_ is 1 plus the line breaks among the first counted_ characters of src_.
  size_t counted_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Item> lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace pernu::templates
