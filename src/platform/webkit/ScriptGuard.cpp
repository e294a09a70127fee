#include "platform/webkit/ScriptGuard.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

enum class Kind : std::uint8_t { identifier, number, string, regex, punct };

struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

bool isIdentifierByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '\\' || c >= 0x80;
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Words after which a "/" starts a regular expression rather than a division.
bool isOperatorKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 13> words = {"return", "typeof", "instanceof", "in",   "of",
                                                             "new",    "delete", "void",       "throw", "case",
                                                             "do",     "else",   "yield"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words before "(" whose parenthesis is not a function's parameter list.
bool isControlKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 13> words = {"if",     "while", "for",  "switch", "catch",
                                                             "with",   "return", "typeof", "in", "void",
                                                             "delete", "throw", "new"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (skipSpaceAndComments()) {
      const std::size_t begin = pos_;
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      Kind kind = Kind::punct;
      if (c == '"' || c == '\'') {
        skipString(static_cast<char>(c));
        kind = Kind::string;
      } else if (c >= '0' && c <= '9') {
        skipNumber();
        kind = Kind::number;
      } else if (c == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
        skipNumber();
        kind = Kind::number;
      } else if (isIdentifierByte(c)) {
        while (pos_ < text_.size() && isIdentifierByte(static_cast<unsigned char>(text_[pos_]))) {
          // An escape such as \u0061 belongs to the identifier.
          pos_ += text_[pos_] == '\\' ? 2 : 1;
        }
        pos_ = std::min(pos_, text_.size());
        kind = Kind::identifier;
      } else if (c == '/' && regexAllowed(tokens)) {
        skipRegex();
        kind = Kind::regex;
      } else {
        ++pos_;
        trackParenthesis(static_cast<char>(c), tokens);
      }
      tokens.push_back({kind, begin, pos_});
    }
    return tokens;
  }

 private:
  // Moves past blanks and comments; false at the end of the text.
  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || isLineEnd(c) || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && !isLineEnd(text_[pos_])) ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const std::size_t close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  void skipString(char quote) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == quote || isLineEnd(c)) {
        ++pos_;
        break;
      } else {
        ++pos_;
      }
    }
    pos_ = std::min(pos_, text_.size());
  }

  void skipNumber() {
    const std::size_t start = pos_;
    const bool hex = pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X');
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const bool exponentSign = !hex && (c == '+' || c == '-') && pos_ > start &&
                                (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (isIdentifierByte(static_cast<unsigned char>(c)) || c == '.' || exponentSign) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  void skipRegex() {
    ++pos_;
    bool inClass = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (isLineEnd(c)) break;
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      if (c == '/' && !inClass) break;
    }
    pos_ = std::min(pos_, text_.size());
    while (pos_ < text_.size() && isIdentifierByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Whether the last ")" closed the condition of `if`, `while`, `for` or `with`, after which a
  // "/" starts a regular expression (the statement's body).
  void trackParenthesis(char c, const std::vector<Token>& tokens) {
    if (c == '(') {
      bool control = false;
      if (!tokens.empty() && tokens.back().kind == Kind::identifier) {
        const std::string_view word = text_.substr(tokens.back().begin, tokens.back().end - tokens.back().begin);
        control = word == "if" || word == "while" || word == "for" || word == "with";
      }
      parens_.push_back(control);
    } else if (c == ')') {
      lastCloseControl_ = !parens_.empty() && parens_.back();
      if (!parens_.empty()) parens_.pop_back();
    }
  }

  bool regexAllowed(const std::vector<Token>& tokens) const {
    if (tokens.empty()) return true;
    const Token& last = tokens.back();
    const std::string_view text = text_.substr(last.begin, last.end - last.begin);
    switch (last.kind) {
      case Kind::identifier:
        return isOperatorKeyword(text);
      case Kind::number:
      case Kind::string:
      case Kind::regex:
        return false;
      case Kind::punct:
        // After ")" or "]" a value ends: a division. After "}" a block usually ends: a
        // regular expression may start a statement.
        if (text == ")") return lastCloseControl_;
        return text != "]";
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> parens_;
  bool lastCloseControl_ = false;
};

struct Insertion {
  std::size_t offset;
  std::string_view text;
};

// An open bracket while the tokens are walked.
struct Open {
  char bracket;
  bool loopCondition = false;  // the parenthesis of `while (`: closed with ")"
  bool forHeader = false;      // the parenthesis of `for (`
  bool functionHeader = false; // a parameter list: the "{" after its ")" opens a body
  int semicolons = 0;
  std::size_t firstSemicolon = 0;  // token index
};

}  // namespace

std::string guardScript(std::string_view source) {
  const std::vector<Token> tokens = Tokenizer(source).run();
  const auto textOf = [&](std::size_t i) { return source.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };
  const auto isWord = [&](std::size_t i, std::string_view word) {
    return tokens[i].kind == Kind::identifier && textOf(i) == word;
  };
  const auto isPunct = [&](std::size_t i, char c) {
    return tokens[i].kind == Kind::punct && source[tokens[i].begin] == c;
  };
  // A keyword used as a property name (`a.while`) is no keyword.
  const auto afterDot = [&](std::size_t i) { return i > 0 && isPunct(i - 1, '.'); };

  static constexpr std::string_view kOpenCheck = "__tallow_step()&&(";
  static constexpr std::string_view kCloseCheck = ")";
  static constexpr std::string_view kCheck = "__tallow_step()";
  static constexpr std::string_view kBodyCheck = "__tallow_step();";
  static constexpr std::string_view kDirectiveBodyCheck = ";__tallow_step();";

  std::vector<Insertion> insertions;
  std::vector<Open> stack;
  bool bodyFollows = false;  // the last token closed a parameter list
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const bool bodyHere = bodyFollows;
    bodyFollows = false;
    if (token.kind != Kind::punct) continue;
    const char c = source[token.begin];
    if (c == '(') {
      Open open{'('};
      if (i > 0 && !afterDot(i - 1)) {
        if (isWord(i - 1, "while")) {
          open.loopCondition = true;
          insertions.push_back({token.end, kOpenCheck});
        } else if (isWord(i - 1, "for")) {
          open.forHeader = true;
        } else if (isWord(i - 1, "function")) {
          open.functionHeader = true;
        } else if (tokens[i - 1].kind == Kind::identifier && !isControlKeyword(textOf(i - 1))) {
          // `function name(`, a method `name(` or an accessor `get name(`; a call followed by a
          // block only through a line break, where a check at the block's start is harmless.
          open.functionHeader = true;
        }
      }
      stack.push_back(open);
    } else if (c == '[' || c == '{') {
      if (c == '{' && bodyHere) {
        // Past the directive prologue: a "use strict" must stay the body's first statement.
        std::size_t at = token.end;
        std::string_view check = kBodyCheck;
        std::size_t j = i + 1;
        while (j < tokens.size() && tokens[j].kind == Kind::string) {
          if (j + 1 < tokens.size() && isPunct(j + 1, ';')) {
            at = tokens[j + 1].end;
            check = kBodyCheck;
            j += 2;
          } else if (j + 1 < tokens.size() && (isPunct(j + 1, '}') ||
                                               source.substr(tokens[j].end, tokens[j + 1].begin - tokens[j].end)
                                                       .find_first_of("\r\n") != std::string_view::npos)) {
            at = tokens[j].end;
            check = kDirectiveBodyCheck;
            j += 1;
          } else {
            break;
          }
        }
        insertions.push_back({at, check});
      }
      stack.push_back(Open{c});
    } else if (c == ')' || c == ']' || c == '}') {
      const char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (stack.empty() || stack.back().bracket != expected) continue;  // unbalanced: leave it
      const Open open = stack.back();
      stack.pop_back();
      if (open.loopCondition) insertions.push_back({token.begin, kCloseCheck});
      if (open.functionHeader) bodyFollows = true;
    } else if (c == ';' && !stack.empty() && stack.back().forHeader) {
      Open& open = stack.back();
      ++open.semicolons;
      if (open.semicolons == 1) {
        open.firstSemicolon = i;
      } else if (open.semicolons == 2) {
        if (open.firstSemicolon + 1 == i) {
          insertions.push_back({tokens[open.firstSemicolon].end, kCheck});
        } else {
          insertions.push_back({tokens[open.firstSemicolon].end, kOpenCheck});
          insertions.push_back({token.begin, kCloseCheck});
        }
      }
    }
  }

  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const Insertion& a, const Insertion& b) { return a.offset < b.offset; });
  std::string out;
  std::size_t added = 0;
  for (const Insertion& insertion : insertions) added += insertion.text.size();
  out.reserve(source.size() + added);
  std::size_t copied = 0;
  for (const Insertion& insertion : insertions) {
    out.append(source.substr(copied, insertion.offset - copied));
    out.append(insertion.text);
    copied = insertion.offset;
  }
  out.append(source.substr(copied));
  return out;
}

}  // namespace platform
