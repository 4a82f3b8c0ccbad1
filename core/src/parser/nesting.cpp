#include "core/src/parser/nesting.hpp"

#include <algorithm>
#include <utility>

namespace ombrel {

namespace {

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

// How tightly operators bind, loosest first: the binary ones index a level's
// runs; an operator's operand ends at a binary operator looser than the
// operand takes.
enum Binding : unsigned {
  Whole,     // the operand of a head ("if", "while", "match"), which every binary operator is in
  Coalesce = Whole,  // "??"
  Or,
  And,
  Not,       // the operand of prefix "not": a comparison
  Compare,   // comparisons, "in", "not in", "is", "is not"
  BitOr,
  BitXor,
  BitAnd,
  Shift,
  Sum,
  Product,
  Power,     // "**", and the operand of prefix "-", "+" and "~"
  Primary = Power + 3,  // the operand of "~>" and "~~": ends at any binary operator
};

// Words after which what came before is a finished statement or clause.
bool starts_statement(std::string_view w) {
  static constexpr std::string_view words[] = {"return", "raise",  "for",        "try",     "except",
                                               "finally", "else",  "struct",     "trait",   "enum",
                                               "union",   "implements", "extends", "pragma", "op",
                                               "break",   "continue"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

}  // namespace

bool NestingScanner::starts(std::size_t i, char quote, bool triple) const {
  if (!triple) return text_[i] == quote;
  return i + 2 < text_.size() && text_[i] == quote && text_[i + 1] == quote && text_[i + 2] == quote;
}

std::size_t NestingScanner::word_end(std::size_t from) const {
  while (from < text_.size() && is_word_char(text_[from])) ++from;
  return from;
}

// Digits, letters of a base prefix or suffix, one fraction and an exponent
// with its sign: the grammar's number tokens, read loosely.
std::size_t NestingScanner::number_end(std::size_t from) const {
  const bool based = from + 1 < text_.size() && text_[from] == '0' &&
                     (text_[from + 1] == 'x' || text_[from + 1] == 'X' || text_[from + 1] == 'b' ||
                      text_[from + 1] == 'B' || text_[from + 1] == 'o' || text_[from + 1] == 'O');
  std::size_t i = from;
  bool point = false;
  while (i < text_.size()) {
    const char c = text_[i];
    if (is_word_char(c)) {
      ++i;
    } else if (c == '.' && !point && !based && i + 1 < text_.size() && is_digit(text_[i + 1])) {
      point = true;
      ++i;
    } else if ((c == '+' || c == '-') && !based && i > from && (text_[i - 1] == 'e' || text_[i - 1] == 'E') &&
               i + 1 < text_.size() && is_digit(text_[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

std::optional<std::size_t> NestingScanner::read_to(std::size_t to, unsigned limit) {
  if (to > text_.size()) to = text_.size();
  while (at_ < to) {
    const char c = text_[at_];
    const Open::Kind top = open_.empty() ? Open::Bracket : open_.back().kind;
    if (top == Open::Comment) {
      // The line end is the code's: it may end a statement.
      if (c == '\n') open_.pop_back();
      else ++at_;
      continue;
    }
    if (top == Open::String || top == Open::FString) {
      const Open s = open_.back();
      if (c == '\\') {
        at_ += 2;
      } else if (starts(at_, s.quote, s.triple)) {
        open_.pop_back();
        at_ += s.triple ? 3 : 1;
      } else if (c == '{' && top == Open::FString) {
        // Every "{" of a formatted string opens an interpolation.
        open_.push_back({Open::Interpolation});
        after_operand_ = false;
        if (auto deep = open_bracket(at_, '(', limit)) return deep;
        ++at_;
      } else {
        ++at_;
      }
      continue;
    }
    if (top == Open::Spec) {
      // A format specification runs to its interpolation's "}".
      if (c == '}') open_.pop_back();
      else ++at_;
      continue;
    }
    if (auto deep = read_code(c, limit)) return deep;
  }
  return std::nullopt;
}

// One token of code (or one blank) at `at_`.
std::optional<std::size_t> NestingScanner::read_code(char c, unsigned limit) {
  const bool expressions = model_ == Model::Expressions;
  const std::size_t at = at_;
  auto next = [&](std::size_t k) { return at + k < text_.size() ? text_[at + k] : '\0'; };
  if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || (c == '\r' && next(1) == '\n')) {
    ++at_;
    return std::nullopt;
  }
  if (c == '\n' || c == '\r') {
    if (expressions) newline(at);
    ++at_;
    return std::nullopt;
  }
  if (c == '#') {
    open_.push_back({Open::Comment});
    ++at_;
    return std::nullopt;
  }
  const bool after_dot = std::exchange(after_dot_, false);
  const bool after_member_name = std::exchange(after_member_name_, false);
  if (c == '"' || c == '\'') {
    const bool triple = starts(at, c, true);
    const bool formatted = at > begin_ && (text_[at - 1] == 'f' || text_[at - 1] == 'F') &&
                           (at - 1 == begin_ || !is_word_char(text_[at - 2]));
    if (expressions) operand();
    open_.push_back({formatted ? Open::FString : Open::String, c, triple});
    at_ += triple ? 3 : 1;
    return std::nullopt;
  }
  if (c == ':' && !open_.empty() && open_.back().kind == Open::Interpolation) {
    open_.push_back({Open::Spec});
    ++at_;
    return std::nullopt;
  }
  if (c == '(' || c == '[' || c == '{') {
    open_.push_back({Open::Bracket});
    // A method's name and its arguments are one member of the chain.
    if (after_member_name && c == '(') after_operand_ = false;
    if (auto deep = open_bracket(at, c, limit)) return deep;
    ++at_;
    return std::nullopt;
  }
  if (c == ')' || c == ']' || c == '}') {
    // A stray closer inside an interpolation ends it only when it is "}".
    if (!open_.empty() && (open_.back().kind == Open::Bracket || c == '}')) {
      open_.pop_back();
      close_bracket();
    }
    if (expressions) after_operand_ = true;
    ++at_;
    return std::nullopt;
  }
  if (!expressions) {
    ++at_;
    return std::nullopt;
  }

  if (is_word_start(c)) {
    const std::size_t end = word_end(at);
    const std::string_view w = text_.substr(at, end - at);
    at_ = end;
    // The prefix letter of a formatted or byte string: the string is the operand.
    if (w.size() == 1 && (c == 'f' || c == 'F' || c == 'b' || c == 'B') && (next(1) == '"' || next(1) == '\''))
      return std::nullopt;
    if (w == "not") {
      if (after_operand_) return binary(at, Compare, limit);  // "not in"
      if (std::exchange(after_is_, false)) return std::nullopt;  // "is not"
      return open_operator(at, Not, limit);
    }
    if (w == "and") return binary(at, And, limit);
    if (w == "or") return binary(at, Or, limit);
    if (w == "in") {
      if (after_operand_) return binary(at, Compare, limit);
      after_is_ = false;
      return std::nullopt;
    }
    if (w == "is") {
      auto deep = binary(at, Compare, limit);
      after_is_ = true;
      return deep;
    }
    if (w == "if" || w == "elif" || w == "while" || w == "match") {
      if (after_operand_) end_item(true);
      auto deep = open_operator(at, Whole, limit);
      levels_.back().match_head = w == "match";
      return deep;
    }
    if (w == "with") {
      end_item(true);
      levels_.back().with_header = true;
      return std::nullopt;
    }
    if (starts_statement(w)) {
      end_item(true);
      except_next_ = w == "except";
      declarations_next_ = w == "struct" || w == "trait";
      return std::nullopt;
    }
    operand();
    after_member_name_ = after_dot;
    return std::nullopt;
  }
  if (is_digit(c) || (c == '.' && !after_operand_ && is_digit(next(1)))) {
    operand();
    at_ = number_end(at);
    return std::nullopt;
  }

  std::size_t length = 1;
  std::optional<std::size_t> deep;
  switch (c) {
    case '.':
      if (next(1) == '[') {
        // ".[": a broadcast or a slice, one member of the chain.
        if (after_operand_) deep = step(at, levels_.back().members, limit);
        if (deep) return deep;
        open_.push_back({Open::Bracket});
        after_operand_ = false;
        if ((deep = open_bracket(at + 1, '[', limit))) return deep;
        length = 2;
      } else {
        if (after_operand_) deep = step(at, levels_.back().members, limit);
        after_operand_ = false;
        after_dot_ = true;
      }
      break;
    case '=':
      if (next(1) == '=') {
        deep = binary(at, Compare, limit);
        length = 2;
      } else if (next(1) == '>') {
        end_item(false);
        length = 2;
      } else {
        // An assignment target within a statement (or a with binding);
        // elsewhere a keyword argument or a default.
        close_operators();
        Level& l = levels_.back();
        // Targets hold no binary operator: one before this "=" ended the
        // assignment (the text does not parse).
        if (std::any_of(l.chain.begin(), l.chain.end(), [](std::uint32_t n) { return n != 0; })) l.wraps = 0;
        l.chain = {};
        l.members = 0;
        after_operand_ = false;
        after_is_ = false;
        if (l.bracket == 0 || l.bracket == '{') deep = step(at, l.wraps, limit);
      }
      break;
    case ',':
      end_item(false);
      break;
    case ';':
      end_item(true);
      break;
    case ':':
      end_item(false);
      break;
    case '*':
      if (next(1) == '*') {
        length = 2;
        if (after_operand_) {
          // "**" groups from the right: its right operand nests the rest.
          while (levels_.size() > 1 && levels_.back().bracket == 0 && levels_.back().operand_from > Power)
            levels_.pop_back();
          levels_.back().members = 0;
          deep = open_operator(at, Power, limit);
        } else {
          after_operand_ = false;  // a dictionary spread
        }
      } else if (after_operand_) {
        deep = binary(at, Product, limit);
      } else {
        after_operand_ = false;  // a spread or a variadic parameter
      }
      break;
    case '/':
      length = next(1) == '/' ? 2 : 1;
      deep = binary(at, Product, limit);
      break;
    case '%':
      deep = binary(at, Product, limit);
      break;
    case '+':
    case '-':
      deep = after_operand_ ? binary(at, Sum, limit) : open_operator(at, Power, limit);
      break;
    case '~':
      if (next(1) == '>' || next(1) == '~') {
        // ND map and ND recursion take a primary (or arguments, or a lambda).
        length = 2;
        if (after_operand_) end_item(true);
        deep = open_operator(at, Primary, limit);
      } else if (next(1) == '[' && next(2) == ']') {
        length = 3;
        operand();
      } else {
        deep = open_operator(at, Power, limit);
      }
      break;
    case '<':
    case '>':
      if (next(1) == c) {
        length = 2;
        deep = binary(at, Shift, limit);
      } else {
        length = next(1) == '=' ? 2 : 1;
        deep = binary(at, Compare, limit);
      }
      break;
    case '!':
      if (next(1) == '=') {
        length = 2;
        deep = binary(at, Compare, limit);
      } else {
        after_operand_ = false;  // a formatted string's conversion
      }
      break;
    case '?':
      if (next(1) == '?') {
        length = 2;
        deep = binary(at, Coalesce, limit);
      } else {
        after_operand_ = false;
      }
      break;
    case '&':
      deep = binary(at, BitAnd, limit);
      break;
    case '^':
      deep = binary(at, BitXor, limit);
      break;
    case '|':
      if (levels_.back().patterns) end_item(false);  // alternatives of one pattern
      else deep = binary(at, BitOr, limit);
      break;
    case '@': {
      // A decorator wraps the assignment's value once more; a method's
      // decorators only mark it.
      const Level& statement = statement_level();
      if (!statement.declarations) deep = step(at, levels_.back().wraps, limit);
      after_operand_ = false;
      std::size_t i = at + 1;
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
      length = word_end(i) - at;
      break;
    }
    default:
      break;
  }
  if (deep) return deep;
  at_ = at + length;
  return std::nullopt;
}

NestingScanner::Level& NestingScanner::statement_level() {
  for (std::size_t i = levels_.size(); i-- > 1;)
    if (levels_[i].bracket != 0) return levels_[i];
  return levels_.front();
}

void NestingScanner::close_operators() {
  while (levels_.size() > 1 && levels_.back().bracket == 0) levels_.pop_back();
}

void NestingScanner::end_item(bool statement) {
  close_operators();
  Level& l = levels_.back();
  l.chain = {};
  l.members = 0;
  if (statement || !l.with_header) l.wraps = 0;
  if (statement) l.with_header = false;
  after_operand_ = false;
  after_is_ = false;
}

// Two operands in a row: the first ended its statement or item.
void NestingScanner::operand() {
  if (after_operand_) end_item(true);
  after_operand_ = true;
  after_is_ = false;
}

std::optional<std::size_t> NestingScanner::step(std::size_t at, std::uint32_t& run, unsigned limit) {
  if (++run + depth() > limit) return at;
  return std::nullopt;
}

std::optional<std::size_t> NestingScanner::open_operator(std::size_t at, unsigned operand_from, unsigned limit) {
  Level level;
  level.operand_from = static_cast<unsigned char>(operand_from);
  levels_.push_back(level);
  after_operand_ = false;
  after_is_ = false;
  if (depth() > limit) return at;
  return std::nullopt;
}

std::optional<std::size_t> NestingScanner::binary(std::size_t at, unsigned precedence, unsigned limit) {
  // The operands that end here become this operator's left operand.
  while (levels_.size() > 1 && levels_.back().bracket == 0 && levels_.back().operand_from > precedence)
    levels_.pop_back();
  Level& l = levels_.back();
  after_operand_ = false;
  after_is_ = false;
  std::fill(l.chain.begin() + precedence + 1, l.chain.end(), 0u);
  l.members = 0;
  return step(at, l.chain[precedence], limit);
}

std::optional<std::size_t> NestingScanner::open_bracket(std::size_t at, char bracket, unsigned limit) {
  if (model_ == Model::Brackets) {
    if (++depth_ > limit) return at;
    return std::nullopt;
  }
  Level level;
  level.bracket = bracket;
  if (bracket == '{') {
    level.patterns = std::exchange(except_next_, false);
    level.declarations = std::exchange(declarations_next_, false);
  }
  if (after_operand_) {
    if (bracket == '{') {
      // The block of the construct whose head (or name) it ends.
      while (levels_.size() > 1 && levels_.back().bracket == 0) {
        level.patterns = level.patterns || levels_.back().match_head;
        levels_.pop_back();
      }
      end_item(true);
    } else if (auto deep = step(at, levels_.back().members, limit)) {
      return deep;  // a call or an index: one more member of the chain
    }
  }
  levels_.push_back(level);
  after_operand_ = false;
  after_is_ = false;
  if (depth() > limit) return at;
  return std::nullopt;
}

void NestingScanner::close_bracket() {
  if (model_ == Model::Brackets) {
    --depth_;
    return;
  }
  close_operators();
  if (levels_.size() > 1) levels_.pop_back();
}

// A line end after an operand ends the statement where statements stand,
// unless the next line begins with "." and goes on with the chain.
void NestingScanner::newline(std::size_t at) {
  if (!after_operand_) return;
  const char bracket = statement_level().bracket;
  if (bracket != 0 && bracket != '{') return;
  std::size_t i = at + 1;
  while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  if (i < text_.size() && text_[i] == '.') return;
  end_item(true);
}

std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t begin, std::size_t end, unsigned limit) {
  return NestingScanner(text, begin, NestingScanner::Model::Expressions).read_to(end, limit);
}

}  // namespace ombrel
