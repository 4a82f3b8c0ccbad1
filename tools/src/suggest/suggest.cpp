/*
 * Finds the names closest to one that was not found and phrases them as a question. Both
 * suggest_names overloads run the same template, which filters the candidates, scores them with
 * edit_distance relative to the longer name, sorts and cuts the list. format_suggestions is a
 * separate step that words a list in the order it is given.
 */
#include "tools/src/suggest/suggest.hpp"

#include <algorithm>

namespace ombrel {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Three rolling rows (two back for transpositions) instead of the whole
  // table: two long names must not cost len(a) * len(b) memory.
  const std::size_t n = b.size();
  std::vector<std::size_t> prev2(n + 1), prev(n + 1), cur(n + 1);
  // Row zero: building the first j bytes of `b` from nothing takes j insertions.
  for (std::size_t j = 0; j <= n; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      std::size_t best = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      best = std::min({best, prev[j] + 1, cur[j - 1] + 1});
      // Two neighbouring bytes swapped cost one edit: "ab" to "ba" takes prev2[0] + 1 = 1, where
      // substitutions alone would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, prev2[j - 2] + 1);
      cur[j] = best;
    }
    // The two swaps rotate the rows, so the finished row ends up in `prev`, which is why the
    // result is read there. The oldest row becomes `cur` and is fully overwritten next round.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[n];
}

namespace {

template <typename Text>
std::vector<std::string> suggest_impl(std::string_view name, std::span<const Text> candidates,
                                      std::size_t max_results, double threshold) {
  struct Scored {
    double similarity;
    std::string_view text;
  };
  std::vector<Scored> kept;
  for (const Text& c : candidates) {
    std::string_view cand{c};
    // Skipping empty candidates also keeps `longer` above zero for the divisions below.
    if (cand.empty() || cand.front() == '_') continue;
    const std::size_t longer = std::max(name.size(), cand.size());
    // The distance is at least the difference in length: when that alone
    // puts the candidate under the threshold, the table is not needed.
    const std::size_t diff = longer - std::min(name.size(), cand.size());
    // Lengths 3 and 10 allow at most 1 - 7/10 = 0.3, so a threshold of 0.6 drops the pair here.
    if (1.0 - static_cast<double>(diff) / static_cast<double>(longer) < threshold) continue;
    // "prnt" against "print" is one edit over five bytes, which gives 0.8.
    const double similarity =
        1.0 - static_cast<double>(edit_distance(name, cand)) / static_cast<double>(longer);
    if (similarity >= threshold) kept.push_back({similarity, cand});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& x, const Scored& y) {
    if (x.similarity != y.similarity) return x.similarity > y.similarity;
    // Ties go in byte order, so the result does not hang on the order of the candidates.
    return x.text < y.text;
  });
  std::vector<std::string> out;
  const std::size_t count = std::min(max_results, kept.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(kept[i].text);
  return out;
}

}  // namespace

std::vector<std::string> suggest_names(std::string_view name, std::span<const std::string_view> candidates,
                                       std::size_t max_results, double threshold) {
  return suggest_impl(name, candidates, max_results, threshold);
}

std::vector<std::string> suggest_names(std::string_view name, std::span<const std::string> candidates,
                                       std::size_t max_results, double threshold) {
  return suggest_impl(name, candidates, max_results, threshold);
}

std::optional<std::string> format_suggestions(std::span<const std::string> suggestions) {
  if (suggestions.empty()) return std::nullopt;
  if (suggestions.size() == 1) return "Did you mean '" + suggestions[0] + "'?";
  std::string text = "Did you mean one of: ";
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    if (i) text += ", ";
    text += "'" + suggestions[i] + "'";
  }
  return text + "?";
}

}  // namespace ombrel
