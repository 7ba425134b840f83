/*
 * Compiles a textual dependency expression into postfix byte code. Tokenize splits the text into
 * words and parentheses with their columns, and Compiler walks the tokens once, each grammar
 * method emitting its operator after the operands it has compiled. For example, "policy AND pcd OR
 * TRUE" becomes push policy, push pcd, AND, TRUE, OR, END. Errors at either stage are thrown as
 * FormatError.
 */
#include "DependencyExpression.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace fwfile {

namespace {

struct Token {
  std::string text;  // "(" or ")" or a word
  size_t column;     // 1-based, for the message
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Takes unsigned char because tolower is undefined for negative values, which a plain char can
  // hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.push_back({std::string(1, static_cast<char>(c)), i + 1});
      ++i;
    } else if (std::isalnum(c) || c == '-' || c == '_') {
      // Hyphens count as word characters, so a GUID stays a single token.
      const size_t start = i;
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
        ++i;
      tokens.push_back({std::string(text.substr(start, i - start)), start + 1});
    } else {
      throw FormatError(fmt::format("dependency expression: unexpected character '{}' at column {}",
                                    static_cast<char>(c), i + 1));
    }
  }
  return tokens;
}

// Recursive descent over OR of ANDs of (NOT) operands, writing postfix code as it goes.
class Compiler {
 public:
  // Good for one Run: the position and the code written so far are not reset.
  explicit Compiler(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Bytes Run() {
    if (tokens_.empty()) throw FormatError("dependency expression: empty (write TRUE for none)");
    Or();
    // Catches leftovers: "policy pcd" stops at column 8, since two operands need an operator
    // between them.
    if (next_ < tokens_.size()) Expected("AND, OR or the end");
    code_.push_back(kDependencyEnd);
    return code_;
  }

 private:
  void Or() {
    And();
    // And is called for each side, so AND binds tighter than OR; the loop makes equal operators
    // group from the left.
    while (Accept("or")) {
      And();
      code_.push_back(kDependencyOr);
    }
  }

  void And() {
    Not();
    while (Accept("and")) {
      Not();
      code_.push_back(kDependencyAnd);
    }
  }

  void Not() {
    if (Accept("not")) {
      // Recursion lets NOT repeat: "NOT NOT TRUE" gives TRUE, NOT, NOT. It takes in one operand,
      // so "NOT policy AND pcd" negates policy alone.
      Not();
      code_.push_back(kDependencyNot);
      return;
    }
    Operand();
  }

  void Operand() {
    if (next_ == tokens_.size()) Expected("a PPI, TRUE, FALSE, NOT or '('");
    const Token& token = tokens_[next_];
    const std::string word = Lower(token.text);
    if (word == "(") {
      // A bound on nesting keeps a hostile expression from exhausting the stack of the descent.
      if (++depth_ > kMaxDepth) Fail(fmt::format("more than {} nested parentheses", kMaxDepth));
      // Moves on after the depth check, so that the error for the 65th open parenthesis points at
      // that parenthesis.
      ++next_;
      Or();
      // Depth counts parentheses open at the same time; "(policy) AND (pcd)" never gets beyond 1.
      --depth_;
      if (!Accept(")")) Expected("')'");
    } else if (word == "true" || word == "false") {
      ++next_;
      code_.push_back(word == "true" ? kDependencyTrue : kDependencyFalse);
    } else if (const NamedPpi* named = Named(word)) {
      ++next_;
      Push(named->guid);
    } else if (token.text.size() == 36 && token.text[8] == '-') {
      Guid guid;
      try {
        // Parsed before next_ advances, so that a failure still reports this token's column.
        guid = Guid::Parse(token.text);
      } catch (const FormatError&) {
        Fail(fmt::format("'{}' is not a GUID", token.text));
      }
      ++next_;
      Push(guid);
    } else if (word == ")" || word == "and" || word == "or") {
      Expected("a PPI, TRUE, FALSE, NOT or '('");
    } else {
      Fail(fmt::format("'{}' is neither a GUID nor one of policy, variable, pcd, TRUE, FALSE", token.text));
    }
  }

  static const NamedPpi* Named(const std::string& word) {
    // Expects a word already in lower case, as Operand passes it.
    for (const NamedPpi& named : kNamedPpis) {
      if (word == named.name) return &named;
    }
    return nullptr;
  }

  void Push(const Guid& guid) {
    code_.push_back(kDependencyPush);
    code_.insert(code_.end(), std::begin(guid.bytes), std::end(guid.bytes));
  }

  bool Accept(std::string_view word) {
    // Consumes the token on a match and otherwise leaves it for the next rule; `word` must be
    // given in lower case.
    if (next_ < tokens_.size() && Lower(tokens_[next_].text) == word) {
      ++next_;
      return true;
    }
    return false;
  }

  // `what` names the current token itself.
  [[noreturn]] void Fail(const std::string& what) const {
    // Needs a current token, so it must not be called once next_ has reached the end; Expected
    // handles that case.
    throw FormatError(fmt::format("dependency expression: {} (column {})", what, tokens_[next_].column));
  }

  [[noreturn]] void Expected(std::string_view what) const {
    if (next_ < tokens_.size()) {
      throw FormatError(fmt::format("dependency expression: expected {} at column {}, found '{}'", what,
                                    tokens_[next_].column, tokens_[next_].text));
    }
    throw FormatError(fmt::format("dependency expression: expected {} at its end", what));
  }

  static constexpr int kMaxDepth = 64;
  std::vector<Token> tokens_;
  size_t next_ = 0;
  int depth_ = 0;
  Bytes code_;
};

}  // namespace

Bytes CompileDependency(std::string_view text) {
  // The whole text is tokenized first, so a bad character is reported ahead of any grammar error:
  // "AND $" complains about column 5, not about the leading AND.
  return Compiler(Tokenize(text)).Run();
}

}  // namespace fwfile
