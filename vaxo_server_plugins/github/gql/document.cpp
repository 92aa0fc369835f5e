#include "vaxo_server_plugins/github/gql/document.h"

#include <map>
#include <set>
#include <vector>

namespace vaxo_server_plugins::github::gql {

namespace {

enum class Tok { eof, punct, spread, name, int_value, float_value, string_value };

struct Token {
  Tok kind = Tok::eof;
  std::string_view text;  // the token's source text (a punctuator's single character)
  std::size_t line = 1;
  std::size_t column = 1;
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::eof: return "<EOF>";
    case Tok::name: return "Name \"" + std::string(t.text) + "\"";
    case Tok::int_value: return "Int \"" + std::string(t.text) + "\"";
    case Tok::float_value: return "Float \"" + std::string(t.text) + "\"";
    case Tok::string_value: return "String";
    default: return "\"" + std::string(t.text) + "\"";
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token next() {
    skip_ignored();
    Token t;
    t.line = line_;
    t.column = pos_ - line_start_ + 1;
    if (pos_ >= src_.size()) return t;
    const char c = src_[pos_];
    const std::size_t start = pos_;
    if (c == '.') {
      if (src_.substr(pos_, 3) != "...") fail("Unexpected \".\"", t);
      pos_ += 3;
      t.kind = Tok::spread;
    } else if (std::string_view("!$&():=@[]{|}").find(c) != std::string_view::npos) {
      ++pos_;
      t.kind = Tok::punct;
    } else if (is_name_start(c)) {
      while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
      t.kind = Tok::name;
    } else if (c == '-' || is_digit(c)) {
      t.kind = read_number(t);
    } else if (c == '"') {
      read_string(t);
      t.kind = Tok::string_value;
    } else {
      fail(std::string("Unexpected character \"") + describe_char(c) + "\"", t);
    }
    t.text = src_.substr(start, pos_ - start);
    return t;
  }

  [[noreturn]] static void fail(const std::string& what, const Token& at) {
    throw GraphQLSyntaxError("Syntax Error: " + what + " (line " + std::to_string(at.line) + ", column " +
                                 std::to_string(at.column) + ")",
                             at.line, at.column);
  }

 private:
  static std::string describe_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      return std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
    }
    return std::string(1, c);
  }

  Token here() const {
    Token t;
    t.line = line_;
    t.column = pos_ - line_start_ + 1;
    return t;
  }

  void new_line_at(std::size_t after) {
    ++line_;
    line_start_ = after;
  }

  void skip_ignored() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos_;
      } else if (c == '\n') {
        new_line_at(++pos_);
      } else if (c == '\r') {
        ++pos_;
        if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
        new_line_at(pos_);
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
      } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {  // byte order mark
        pos_ += 3;
      } else {
        return;
      }
    }
  }

  Tok read_number(const Token& t) {
    if (src_[pos_] == '-') ++pos_;
    if (pos_ >= src_.size() || !is_digit(src_[pos_])) fail("Invalid number, expected digit", here());
    if (src_[pos_] == '0') {
      ++pos_;
      if (pos_ < src_.size() && is_digit(src_[pos_])) fail("Invalid number, unexpected digit after 0", here());
    } else {
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    Tok kind = Tok::int_value;
    if (pos_ < src_.size() && src_[pos_] == '.') {
      kind = Tok::float_value;
      ++pos_;
      if (pos_ >= src_.size() || !is_digit(src_[pos_])) fail("Invalid number, expected digit", here());
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      kind = Tok::float_value;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ >= src_.size() || !is_digit(src_[pos_])) fail("Invalid number, expected digit", here());
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == '.' || is_name_start(src_[pos_]))) {
      fail("Invalid number, unexpected character after the number", here());
    }
    (void)t;
    return kind;
  }

  void read_string(const Token& t) {
    if (src_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      while (pos_ < src_.size()) {
        if (src_.substr(pos_, 3) == "\"\"\"") {
          pos_ += 3;
          return;
        }
        if (src_.substr(pos_, 4) == "\\\"\"\"") {
          pos_ += 4;
        } else if (src_[pos_] == '\n') {
          new_line_at(++pos_);
        } else if (src_[pos_] == '\r') {
          ++pos_;
          if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
          new_line_at(pos_);
        } else {
          ++pos_;
        }
      }
      fail("Unterminated string", t);
    }
    ++pos_;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\n' || c == '\r') break;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= src_.size()) break;
        const char e = src_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            const char h = pos_ + i < src_.size() ? src_[pos_ + i] : '\0';
            if (!(is_digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
              fail("Invalid Unicode escape sequence", here());
            }
          }
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++pos_;
        } else {
          fail(std::string("Invalid character escape sequence \"\\") + describe_char(e) + "\"", here());
        }
        continue;
      }
      ++pos_;
    }
    fail("Unterminated string", t);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// What one operation or fragment uses.
struct Usage {
  std::set<std::string, std::less<>> spreads;
  std::vector<std::string> spread_order;
  std::set<std::string, std::less<>> variables;
  std::vector<std::string> variable_order;

  void spread(std::string_view name) {
    if (spreads.emplace(name).second) spread_order.emplace_back(name);
  }
  void variable(std::string_view name) {
    if (variables.emplace(name).second) variable_order.emplace_back(name);
  }
};

struct Operation {
  std::string name;  // "" for an anonymous operation
  std::set<std::string, std::less<>> declared;
  Usage usage;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : lexer_(src) { advance(); }

  void document() {
    if (tok_.kind == Tok::eof) Lexer::fail("Unexpected <EOF>", tok_);
    while (tok_.kind != Tok::eof) definition();
  }

  std::vector<Operation> operations;
  std::map<std::string, Usage, std::less<>> fragments;
  std::vector<std::string> fragment_order;

 private:
  void advance() { tok_ = lexer_.next(); }

  bool peek_punct(char c) const { return tok_.kind == Tok::punct && tok_.text[0] == c; }
  bool peek_name(std::string_view word) const { return tok_.kind == Tok::name && tok_.text == word; }

  [[noreturn]] void unexpected() { Lexer::fail("Unexpected " + describe(tok_), tok_); }

  void expect_punct(char c) {
    if (!peek_punct(c)) Lexer::fail(std::string("Expected \"") + c + "\", found " + describe(tok_), tok_);
    advance();
  }
  bool skip_punct(char c) {
    if (!peek_punct(c)) return false;
    advance();
    return true;
  }
  std::string_view expect_name() {
    if (tok_.kind != Tok::name) Lexer::fail("Expected Name, found " + describe(tok_), tok_);
    std::string_view name = tok_.text;
    advance();
    return name;
  }

  void definition() {
    if (peek_punct('{')) {
      operations.emplace_back();
      current_ = &operations.back().usage;
      selection_set();
      return;
    }
    if (peek_name("query") || peek_name("mutation") || peek_name("subscription")) {
      advance();
      operations.emplace_back();
      Operation& op = operations.back();
      current_ = &op.usage;
      if (tok_.kind == Tok::name) op.name = std::string(expect_name());
      if (skip_punct('(')) {
        do {
          expect_punct('$');
          std::string_view var = expect_name();
          op.declared.emplace(var);
          expect_punct(':');
          type_reference();
          if (skip_punct('=')) value(true);
          directives(true);
        } while (!skip_punct(')'));
      }
      directives(false);
      selection_set();
      return;
    }
    if (peek_name("fragment")) {
      advance();
      if (peek_name("on")) unexpected();
      const std::string name(expect_name());
      if (!peek_name("on")) Lexer::fail("Expected \"on\", found " + describe(tok_), tok_);
      advance();
      expect_name();
      if (fragments.count(name)) throw GraphQLValidationError("There can be only one fragment named \"" + name + "\".");
      fragment_order.push_back(name);
      current_ = &fragments[name];
      directives(false);
      selection_set();
      return;
    }
    unexpected();
  }

  void type_reference() {
    if (skip_punct('[')) {
      type_reference();
      expect_punct(']');
    } else {
      expect_name();
    }
    skip_punct('!');
  }

  void directives(bool is_const) {
    while (skip_punct('@')) {
      expect_name();
      arguments(is_const);
    }
  }

  void arguments(bool is_const) {
    if (!skip_punct('(')) return;
    do {
      expect_name();
      expect_punct(':');
      value(is_const);
    } while (!skip_punct(')'));
  }

  void value(bool is_const) {
    switch (tok_.kind) {
      case Tok::int_value:
      case Tok::float_value:
      case Tok::string_value:
      case Tok::name:  // true, false, null and enum values
        advance();
        return;
      case Tok::punct:
        if (peek_punct('$') && !is_const) {
          advance();
          current_->variable(expect_name());
          return;
        }
        if (skip_punct('[')) {
          while (!skip_punct(']')) value(is_const);
          return;
        }
        if (skip_punct('{')) {
          while (!skip_punct('}')) {
            expect_name();
            expect_punct(':');
            value(is_const);
          }
          return;
        }
        unexpected();
      default:
        unexpected();
    }
  }

  void selection_set() {
    expect_punct('{');
    do {
      selection();
    } while (!skip_punct('}'));
  }

  void selection() {
    if (tok_.kind == Tok::spread) {
      advance();
      if (tok_.kind == Tok::name && tok_.text != "on") {
        current_->spread(expect_name());
        directives(false);
        return;
      }
      if (peek_name("on")) {
        advance();
        expect_name();
      }
      directives(false);
      selection_set();
      return;
    }
    expect_name();
    if (skip_punct(':')) expect_name();
    arguments(false);
    directives(false);
    if (peek_punct('{')) selection_set();
  }

  Lexer lexer_;
  Token tok_;
  Usage* current_ = nullptr;
};

// Every fragment reachable from `usage`, in order of first reach.
void reach(const std::map<std::string, Usage, std::less<>>& fragments, const Usage& usage,
           std::set<std::string, std::less<>>& seen, std::vector<const Usage*>& reached) {
  for (const auto& name : usage.spread_order) {
    auto it = fragments.find(name);
    if (it == fragments.end()) throw GraphQLValidationError("Unknown fragment \"" + name + "\".");
    if (!seen.insert(name).second) continue;
    reached.push_back(&it->second);
    reach(fragments, it->second, seen, reached);
  }
}

}  // namespace

void check_graphql_document(std::string_view document) {
  Parser parser(document);
  parser.document();

  // Spreads inside fragments no operation uses are still checked for being defined.
  for (const auto& [name, usage] : parser.fragments) {
    for (const auto& spread : usage.spread_order) {
      if (!parser.fragments.count(spread)) throw GraphQLValidationError("Unknown fragment \"" + spread + "\".");
    }
  }
  std::set<std::string, std::less<>> used;
  for (const auto& op : parser.operations) {
    std::set<std::string, std::less<>> seen;
    std::vector<const Usage*> reached{&op.usage};
    reach(parser.fragments, op.usage, seen, reached);
    used.insert(seen.begin(), seen.end());
    for (const Usage* usage : reached) {
      for (const auto& var : usage->variable_order) {
        if (op.declared.count(var)) continue;
        throw GraphQLValidationError(op.name.empty()
                                         ? "Variable \"$" + var + "\" is not defined."
                                         : "Variable \"$" + var + "\" is not defined by operation \"" + op.name + "\".");
      }
    }
  }
  for (const auto& name : parser.fragment_order) {
    if (!used.count(name)) throw GraphQLValidationError("Fragment \"" + name + "\" is never used.");
  }
}

}  // namespace vaxo_server_plugins::github::gql
