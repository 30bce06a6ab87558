// The expressions of set /a: comma-separated assignments (=, +=, -=, *=, /=, %=) of 32-bit integer
// expressions (+ - * / %, unary - + ! ~, parentheses, decimal, 0x hex and 0 octal constants, names).
#include <string_view>

#include "base/gotext.h"
#include "batch/interp.h"

namespace ov::batch::detail {

namespace {

// A recursive-descent evaluator over its own copy of the text. Run splits the text into
// comma-separated statements, statement detects an assignment, and expr, term, unary and primary
// parse with the usual precedence, unary binding tightest. error_ keeps the first error, because
// later steps only set it while it is empty. Once it is set, each loop returns at once, so parsing
// unwinds.
class Arith {
 public:
  Arith(Vars& vars, std::string text) : vars_(vars), s_(std::move(text)) {}

  // Empty on success, else the error text.
  std::string Run() {
    for (;;) {
      skip();
      // Empty text, or a comma with nothing after it, ends with no error.
      if (i_ >= s_.size()) return error_;
      statement();
      if (!error_.empty()) return error_;
      skip();
      if (i_ >= s_.size()) return {};
      // Reached when a statement leaves any character other than a comma. That includes & | ^ < >,
      // which end a name but which no rule parses.
      if (s_[i_] != ',') return "Missing operator.";
      ++i_;
    }
  }

 private:
  static bool nameChar(char c) {
    // A name runs until a blank or one of these characters.
    return !IsBlank(c) && std::string_view("+-*/%()!~=,&|^<>\"").find(c) == std::string_view::npos;
  }
  void skip() { i_ = SkipBlanks(s_, i_); }

  void statement() {
    const std::size_t begin = i_;
    std::size_t j = i_;
    while (j < s_.size() && nameChar(s_[j])) ++j;
    std::string name = s_.substr(begin, j - begin);
    std::size_t k = SkipBlanks(s_, j);
    // An assignment needs a name that does not start with a digit, followed by = that is not ==,
    // or by one of + - * / % directly followed by =. Anything else is evaluated as an expression
    // and its value is dropped.
    if (!name.empty() && !(name[0] >= '0' && name[0] <= '9') && k < s_.size()) {
      char op = 0;
      if (s_[k] == '=' && (k + 1 >= s_.size() || s_[k + 1] != '=')) {
        op = '=';
        k += 1;
      } else if (k + 1 < s_.size() && s_[k + 1] == '=' &&
                 std::string_view("+-*/%").find(s_[k]) != std::string_view::npos) {
        op = s_[k];
        k += 2;
      }
      if (op != 0) {
        i_ = k;
        // The right side is evaluated before the variable is read: with a holding 7, A+=5 stores
        // 12 under the key a and keeps the name as written.
        const std::int64_t rhs = expr();
        if (!error_.empty()) return;
        const std::int64_t lhs = value(name);
        std::int64_t v = rhs;
        switch (op) {
          case '+':
            v = lhs + rhs;
            break;
          case '-':
            v = lhs - rhs;
            break;
          case '*':
            v = lhs * rhs;
            break;
          case '/':
          case '%':
            if (rhs == 0) {
              error_ = "Divide by zero error.";
              return;
            }
            v = op == '/' ? lhs / rhs : lhs % rhs;
            break;
          default:
            break;
        }
        vars_[gotext::ToLowerASCII(name)] = {name, std::to_string(Wrap32(v))};
        return;
      }
    }
    (void)expr();
  }

  std::int64_t value(const std::string& name) const {
    auto it = vars_.find(gotext::ToLowerASCII(name));
    // A variable that is unset, or whose text is not a number, counts as 0.
    if (it == vars_.end()) return 0;
    return Wrap32(ParseInteger(TrimBlanks(it->second.second)).value_or(0));
  }

  std::int64_t expr() {
    std::int64_t v = term();
    for (;;) {
      skip();
      // isAssign stops at an operator followed by =, so it is not taken as a binary operator; Run
      // then reports what is left.
      if (!error_.empty() || i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-') || isAssign()) return v;
      const char op = s_[i_++];
      const std::int64_t r = term();
      v = Wrap32(op == '+' ? v + r : v - r);
    }
  }
  std::int64_t term() {
    std::int64_t v = unary();
    for (;;) {
      skip();
      if (!error_.empty() || i_ >= s_.size() || std::string_view("*/%").find(s_[i_]) == std::string_view::npos ||
          isAssign())
        return v;
      const char op = s_[i_++];
      const std::int64_t r = unary();
      if (!error_.empty()) return 0;
      if (op == '*') {
        v = Wrap32(v * r);
      } else if (r == 0) {
        error_ = "Divide by zero error.";
        return 0;
      } else {
        v = Wrap32(op == '/' ? v / r : v % r);
      }
    }
  }
  bool isAssign() const { return i_ + 1 < s_.size() && s_[i_ + 1] == '='; }
  std::int64_t unary() {
    skip();
    // Nesting of unary operators and parentheses is bounded, so that no text runs the stack deep.
    if (++depth_ > kMaxNesting) {
      if (error_.empty()) error_ = "Missing operand.";
      i_ = s_.size();
      return 0;
    }
    const std::int64_t v = unaryBody();
    --depth_;
    return v;
  }
  std::int64_t unaryBody() {
    if (i_ < s_.size() && std::string_view("-+!~").find(s_[i_]) != std::string_view::npos) {
      const char op = s_[i_++];
      const std::int64_t v = unary();
      switch (op) {
        case '-':
          return Wrap32(-v);
        case '!':
          // ! gives 1 for 0 and 0 for any other value.
          return v == 0 ? 1 : 0;
        case '~':
          return Wrap32(~v);
        default:
          return v;
      }
    }
    return primary();
  }
  std::int64_t primary() {
    skip();
    if (i_ >= s_.size()) {
      if (error_.empty()) error_ = "Missing operand.";
      return 0;
    }
    if (s_[i_] == '(') {
      ++i_;
      const std::int64_t v = expr();
      skip();
      if (i_ >= s_.size() || s_[i_] != ')') {
        if (error_.empty()) error_ = "Unbalanced parenthesis.";
        return 0;
      }
      ++i_;
      return v;
    }
    std::size_t j = i_;
    while (j < s_.size() && nameChar(s_[j])) ++j;
    if (j == i_) {
      if (error_.empty()) error_ = "Missing operand.";
      return 0;
    }
    const std::string word = s_.substr(i_, j - i_);
    i_ = j;
    // A word that starts with a digit must be a number; any other word is a variable name.
    if (word[0] >= '0' && word[0] <= '9') {
      std::optional<std::int64_t> n = ParseInteger(word);
      if (!n) {
        error_ = "Invalid number.  Numeric constants are either decimal (17),\r\nhexadecimal (0x11), or octal (021).";
        return 0;
      }
      return Wrap32(*n);
    }
    return value(word);
  }

  Vars& vars_;
  std::string s_;
  std::size_t i_ = 0;
  std::string error_;
  int depth_ = 0;
};

}  // namespace

// Each call uses a fresh parser. Assignments made by statements before a failing one stay in vars.
std::string EvaluateArithmetic(const std::string& text, Vars& vars) { return Arith(vars, text).Run(); }

}  // namespace ov::batch::detail
