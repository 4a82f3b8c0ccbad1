#include "core/src/parser/nesting.hpp"

namespace ombrel {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool BracketScanner::starts(std::size_t i, char quote, bool triple) const {
  if (!triple) return text_[i] == quote;
  return i + 2 < text_.size() && text_[i] == quote && text_[i + 1] == quote && text_[i + 2] == quote;
}

std::optional<std::size_t> BracketScanner::read_to(std::size_t to, unsigned limit) {
  if (to > text_.size()) to = text_.size();
  while (at_ < to) {
    const char c = text_[at_];
    const Open::Kind top = open_.empty() ? Open::Bracket : open_.back().kind;
    if (top == Open::Comment) {
      if (c == '\n') open_.pop_back();
      ++at_;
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
        if (++depth_ > limit) return at_;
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
    if (c == '#') {
      open_.push_back({Open::Comment});
    } else if (c == '"' || c == '\'') {
      const bool triple = starts(at_, c, true);
      const bool formatted = at_ > begin_ && (text_[at_ - 1] == 'f' || text_[at_ - 1] == 'F') &&
                             (at_ - 1 == begin_ || !is_word_char(text_[at_ - 2]));
      open_.push_back({formatted ? Open::FString : Open::String, c, triple});
      at_ += triple ? 3 : 1;
      continue;
    } else if (c == ':' && !open_.empty() && open_.back().kind == Open::Interpolation) {
      open_.push_back({Open::Spec});
    } else if (c == '(' || c == '[' || c == '{') {
      open_.push_back({Open::Bracket});
      if (++depth_ > limit) return at_;
    } else if ((c == ')' || c == ']' || c == '}') && !open_.empty()) {
      // A stray closer inside an interpolation ends it only when it is "}".
      if (open_.back().kind == Open::Bracket || c == '}') {
        open_.pop_back();
        --depth_;
      }
    }
    ++at_;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_too_deep(std::string_view text, std::size_t begin, std::size_t end, unsigned limit) {
  return BracketScanner(text, begin).read_to(end, limit);
}

}  // namespace ombrel
