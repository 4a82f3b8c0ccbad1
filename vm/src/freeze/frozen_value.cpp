#include "vm/src/freeze/frozen_value.hpp"

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

namespace {
std::string items_text(const std::vector<FrozenValue>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].debug();
  return out + "]";
}

struct DebugText {
  std::string operator()(int64_t i) const { return "Int(" + std::to_string(i) + ")"; }
  std::string operator()(double d) const { return "Float(" + double_text_fractional(d) + ")"; }
  std::string operator()(const std::string& s) const { return "String(" + quoted(s) + ")"; }
  std::string operator()(bool b) const { return std::string("Bool(") + (b ? "true" : "false") + ")"; }
  std::string operator()(const FrozenNone&) const { return "None"; }
  std::string operator()(const FrozenList& l) const { return "List(" + items_text(l.items) + ")"; }
  std::string operator()(const FrozenTuple& t) const { return "Tuple(" + items_text(t.items) + ")"; }
  std::string operator()(const FrozenSet& s) const { return "Set(" + items_text(s.items) + ")"; }
  std::string operator()(const FrozenDict& d) const {
    std::string out = "Dict([";
    for (size_t i = 0; i < d.entries.size(); ++i)
      out += (i ? ", (" : "(") + d.entries[i].first.debug() + ", " + d.entries[i].second.debug() + ")";
    return out + "])";
  }
  std::string operator()(const FrozenBytes& b) const {
    std::string out = "Bytes([";
    for (size_t i = 0; i < b.data.size(); ++i) out += (i ? ", " : "") + std::to_string(b.data[i]);
    return out + "])";
  }
};
}  // namespace

std::string FrozenValue::debug() const { return std::visit(DebugText{}, v); }

}  // namespace ombrel
