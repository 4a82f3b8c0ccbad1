#include "tools/src/linter/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace ombrel {

namespace {

// A region of at most this many cells (lines of one side times lines of the
// other) gets an exact longest common subsequence.
constexpr std::size_t kExactCells = std::size_t{1} << 20;
// Regions split at unique lines are split again at lines unique within them,
// this many times at most.
constexpr int kAnchorLevels = 4;

class Differ {
 public:
  Differ(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // Lines compare as numbers: equal texts share one.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&](const std::vector<std::string_view>& text, std::vector<std::uint32_t>& out) {
      out.reserve(text.size());
      for (std::string_view line : text)
        out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    };
    intern(a, a_);
    intern(b, b_);
    // The exact alignments together cost at most a fixed amount per line.
    cells_left_ = kExactCells * 4 + 16 * (a.size() + b.size());
  }

  std::vector<LineHunk> run() {
    region(0, a_.size(), 0, b_.size(), 0);
    return std::move(hunks_);
  }

 private:
  void emit(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    if (a0 == a1 && b0 == b1) return;
    if (!hunks_.empty() && hunks_.back().a_end == a0 && hunks_.back().b_end == b0) {
      hunks_.back().a_end = a1;
      hunks_.back().b_end = b1;
      return;
    }
    hunks_.push_back({a0, a1, b0, b1});
  }

  void region(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, int level) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1 || b0 == b1) return emit(a0, a1, b0, b1);
    const std::size_t cells = (a1 - a0) * (b1 - b0);
    if (cells <= kExactCells && cells <= cells_left_) {
      cells_left_ -= cells;
      return exact(a0, a1, b0, b1);
    }
    if (level < kAnchorLevels) {
      std::vector<std::pair<std::size_t, std::size_t>> anchors = unique_anchors(a0, a1, b0, b1);
      if (!anchors.empty()) {
        for (auto [ai, bi] : anchors) {
          region(a0, ai, b0, bi, level + 1);
          a0 = ai + 1;
          b0 = bi + 1;
        }
        return region(a0, a1, b0, b1, level + 1);
      }
    }
    emit(a0, a1, b0, b1);
  }

  // A longest common subsequence by the classic table, built from the ends
  // so that the walk from the starts matches each line as early as it can:
  // of two blank lines where one is kept, the first is.
  void exact(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const std::size_t n = a1 - a0, m = b1 - b0, w = m + 1;
    std::vector<std::uint32_t> rest((n + 1) * w, 0);  // rest[i * w + j]: LCS of a[i..n), b[j..m)
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        rest[i * w + j] = a_[a0 + i] == b_[b0 + j] ? rest[(i + 1) * w + j + 1] + 1
                                                   : std::max(rest[(i + 1) * w + j], rest[i * w + j + 1]);
    std::size_t i = 0, j = 0, ai = a0, bi = b0;
    while (i < n && j < m) {
      if (a_[a0 + i] == b_[b0 + j]) {
        emit(ai, a0 + i, bi, b0 + j);
        ai = a0 + ++i;
        bi = b0 + ++j;
      } else if (rest[(i + 1) * w + j] >= rest[i * w + j + 1]) {
        ++i;
      } else {
        ++j;
      }
    }
    emit(ai, a1, bi, b1);
  }

  // The lines found exactly once on each side, as (a, b) pairs in the
  // longest chain increasing on both sides.
  std::vector<std::pair<std::size_t, std::size_t>> unique_anchors(std::size_t a0, std::size_t a1, std::size_t b0,
                                                                  std::size_t b1) {
    struct Seen {
      std::uint32_t in_a = 0, in_b = 0;
      std::size_t at_a = 0, at_b = 0;
    };
    std::unordered_map<std::uint32_t, Seen> seen;
    for (std::size_t i = a0; i < a1; ++i) {
      Seen& s = seen[a_[i]];
      ++s.in_a;
      s.at_a = i;
    }
    for (std::size_t j = b0; j < b1; ++j) {
      auto it = seen.find(b_[j]);
      if (it == seen.end()) continue;
      ++it->second.in_b;
      it->second.at_b = j;
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto& [id, s] : seen)
      if (s.in_a == 1 && s.in_b == 1) pairs.push_back({s.at_a, s.at_b});
    std::sort(pairs.begin(), pairs.end());
    // Longest increasing run of b positions (patience sorting).
    std::vector<std::size_t> tails, back(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      auto pos = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                  [&](std::size_t t, std::size_t b) { return pairs[t].second < b; });
      back[k] = pos == tails.begin() ? SIZE_MAX : *(pos - 1);
      if (pos == tails.end()) tails.push_back(k);
      else *pos = k;
    }
    std::vector<std::pair<std::size_t, std::size_t>> chain;
    for (std::size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = back[k]) chain.push_back(pairs[k]);
    std::reverse(chain.begin(), chain.end());
    return chain;
  }

  std::vector<std::uint32_t> a_, b_;
  std::size_t cells_left_ = 0;
  std::vector<LineHunk> hunks_;
};

}  // namespace

std::vector<LineHunk> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return Differ(a, b).run();
}

}  // namespace ombrel
