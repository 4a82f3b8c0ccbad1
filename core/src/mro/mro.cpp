/*
 * Merges the parents' own linearizations into one ancestor order. Each round takes the first list
 * head that stands in no list's tail, appends it to the result and pops it from every list it
 * leads; the merge ends when the lists are empty or fails when no head qualifies.
 */
#include "core/src/mro/mro.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

namespace ombrel {

std::expected<std::vector<std::string>, std::string> c3_linearize(std::string_view name,
                                                                  const std::vector<std::string>& parents,
                                                                  const MroLookup& lookup) {
  std::vector<std::deque<std::string>> seqs;
  seqs.reserve(parents.size() + 1);
  for (const std::string& parent : parents) {
    auto mro = lookup(parent);
    if (!mro) return std::unexpected(fmt::format("Unknown base struct '{}'", parent));
    seqs.emplace_back(mro->begin(), mro->end());
  }
  // The parent list joins the merge so that the parents' given order is kept too.
  seqs.emplace_back(parents.begin(), parents.end());

  std::vector<std::string> result{std::string(name)};
  auto in_a_tail = [&](const std::string& head) {
    return std::any_of(seqs.begin(), seqs.end(),
                       [&](const auto& s) { return s.size() > 1 && std::find(s.begin() + 1, s.end(), head) != s.end(); });
  };
  for (;;) {
    std::erase_if(seqs, [](const auto& s) { return s.empty(); });
    if (seqs.empty()) return result;
    const std::string* chosen = nullptr;
    for (const auto& s : seqs)
      if (!in_a_tail(s.front())) {
        chosen = &s.front();
        break;
      }
    if (!chosen)
      return std::unexpected(fmt::format("Cannot create a consistent MRO for '{}': C3 linearization failed", name));
    // Copied because chosen points into a deque that the next loop pops.
    std::string head = *chosen;
    for (auto& s : seqs)
      if (!s.empty() && s.front() == head) s.pop_front();
    result.push_back(std::move(head));
  }
}

}  // namespace ombrel
