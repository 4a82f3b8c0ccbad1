#include "vm/src/freeze/frozen_codec.hpp"

namespace ombrel {

using compact::EncodeError;
using compact::Reader;
using compact::Writer;

namespace {

void write(const FrozenValue& value, Writer& w) {
  w.byte(static_cast<std::uint8_t>(value.v.index()));
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          w.zigzag(p);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64(p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.text(p);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(p);
        } else if constexpr (std::is_same_v<T, FrozenNone>) {
        } else if constexpr (std::is_same_v<T, FrozenDict>) {
          w.varint(p.entries.size());
          for (const FrozenEntry& e : p.entries) {
            write(e.first, w);
            write(e.second, w);
          }
        } else if constexpr (std::is_same_v<T, FrozenBytes>) {
          w.bytes(p.data.data(), p.data.size());
        } else {
          w.varint(p.items.size());
          for (const FrozenValue& item : p.items) write(item, w);
        }
      },
      value.v);
}

template <class T>
std::unexpected<EncodeError> failed(const compact::Decoded<T>& d) {
  return std::unexpected(d.error());
}

// Storage a read may reserve up front, in elements, for all its containers
// together. Each element of a well-formed input takes at least one byte, so
// the input's size is never short of what it needs; containers nested in
// each other cannot each claim the same rest of the input again.
struct Budget {
  std::size_t left;
  std::size_t take(std::size_t wanted) {
    std::size_t n = wanted < left ? wanted : left;
    left -= n;
    return n;
  }
};

std::expected<FrozenValue, EncodeError> read(Reader& in, int depth, Budget& budget);

template <class Items>
std::expected<FrozenValue, EncodeError> read_items(Reader& in, int depth, Budget& budget) {
  auto n = in.count();
  if (!n) return failed(n);
  Items out;
  out.items.reserve(budget.take(in.reservation(*n, FROZEN_RESERVE_ITEMS)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto item = read(in, depth + 1, budget);
    if (!item) return item;
    out.items.push_back(std::move(*item));
  }
  return FrozenValue{std::move(out)};
}

std::expected<FrozenValue, EncodeError> read(Reader& in, int depth, Budget& budget) {
  if (depth > FROZEN_MAX_DEPTH) return std::unexpected(EncodeError::Malformed);
  auto tag = in.variant();
  if (!tag) return failed(tag);
  switch (static_cast<FrozenTag>(*tag)) {
    case FrozenTag::Int: {
      auto v = in.zigzag();
      if (!v) return failed(v);
      return FrozenValue{*v};
    }
    case FrozenTag::Float: {
      auto v = in.f64();
      if (!v) return failed(v);
      return FrozenValue{*v};
    }
    case FrozenTag::String: {
      auto v = in.text();
      if (!v) return failed(v);
      return FrozenValue{std::move(*v)};
    }
    case FrozenTag::Bool: {
      auto v = in.boolean();
      if (!v) return failed(v);
      return FrozenValue{*v};
    }
    case FrozenTag::None:
      return FrozenValue{FrozenNone{}};
    case FrozenTag::List:
      return read_items<FrozenList>(in, depth, budget);
    case FrozenTag::Tuple:
      return read_items<FrozenTuple>(in, depth, budget);
    case FrozenTag::Set:
      return read_items<FrozenSet>(in, depth, budget);
    case FrozenTag::Dict: {
      auto n = in.count();
      if (!n) return failed(n);
      FrozenDict out;
      // A pair takes at least two bytes.
      out.entries.reserve(budget.take(2 * in.reservation(*n, FROZEN_RESERVE_PAIRS)) / 2);
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto k = read(in, depth + 1, budget);
        if (!k) return k;
        auto v = read(in, depth + 1, budget);
        if (!v) return v;
        out.entries.push_back({std::move(*k), std::move(*v)});
      }
      return FrozenValue{std::move(out)};
    }
    case FrozenTag::Bytes: {
      auto v = in.bytes();
      if (!v) return failed(v);
      return FrozenValue{FrozenBytes{std::move(*v)}};
    }
  }
  return std::unexpected(EncodeError::UnexpectedVariant);
}

}  // namespace

void write_frozen(const FrozenValue& value, std::vector<std::uint8_t>& out) {
  Writer w(out);
  write(value, w);
}

std::expected<FrozenValue, EncodeError> read_frozen(Reader& in) {
  Budget budget{in.remaining()};
  return read(in, 0, budget);
}

// Without native recursion: the items left in each open container are kept
// on a stack of counts, so the depth limit alone bounds hostile nesting.
std::expected<void, EncodeError> skip_frozen(Reader& in) {
  std::vector<std::uint64_t> open;
  for (;;) {
    if (open.size() > std::size_t(FROZEN_MAX_DEPTH)) return std::unexpected(EncodeError::Malformed);
    auto tag = in.variant();
    if (!tag) return failed(tag);
    std::expected<void, EncodeError> done;
    auto check = [](const auto& d) -> std::expected<void, EncodeError> {
      if (!d) return std::unexpected(d.error());
      return {};
    };
    switch (static_cast<FrozenTag>(*tag)) {
      case FrozenTag::Int: done = check(in.zigzag()); break;
      case FrozenTag::Float: done = check(in.f64()); break;
      case FrozenTag::String: done = check(in.text()); break;
      case FrozenTag::Bool: done = check(in.boolean()); break;
      case FrozenTag::None: break;
      case FrozenTag::Bytes: {
        auto n = in.length();
        if (!n) return failed(n);
        in.skip(*n);
        break;
      }
      case FrozenTag::List:
      case FrozenTag::Tuple:
      case FrozenTag::Set:
      case FrozenTag::Dict: {
        auto n = in.count();
        if (!n) return failed(n);
        bool dict = static_cast<FrozenTag>(*tag) == FrozenTag::Dict;
        if (dict && *n > UINT64_MAX / 2) return std::unexpected(EncodeError::Malformed);
        std::uint64_t items = dict ? 2 * *n : *n;
        if (items != 0) {
          open.push_back(items);
          continue;
        }
        break;
      }
      default: return std::unexpected(EncodeError::UnexpectedVariant);
    }
    if (!done) return done;
    // A value is complete: so is each container it was the last item of.
    while (!open.empty() && --open.back() == 0) open.pop_back();
    if (open.empty()) return {};
  }
}

}  // namespace ombrel
