#include "vm/src/freeze/frozen_codec.hpp"

#include <optional>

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
        } else if constexpr (std::is_same_v<T, FrozenEnum>) {
          w.text(p.name);
        } else if constexpr (std::is_same_v<T, FrozenStruct>) {
          w.text(p.type_name);
          w.varint(p.items.size());
          for (const FrozenValue& item : p.items) write(item, w);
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

// A container being read: its items so far and how many are still to come
// (a dict counts pairs; `has_key` says its next value completes one).
struct OpenContainer {
  FrozenTag tag = FrozenTag::List;
  std::string type_name;  // a struct's
  std::uint64_t left = 0;
  std::vector<FrozenValue> items;
  std::vector<FrozenEntry> entries;
  FrozenValue key;
  bool has_key = false;
};

FrozenValue closed(OpenContainer& c) {
  switch (c.tag) {
    case FrozenTag::Tuple: return FrozenTuple{std::move(c.items)};
    case FrozenTag::Set: return FrozenSet{std::move(c.items)};
    case FrozenTag::Dict: return FrozenDict{std::move(c.entries)};
    case FrozenTag::Struct: return FrozenStruct{std::move(c.type_name), std::move(c.items)};
    default: return FrozenList{std::move(c.items)};
  }
}

}  // namespace

void write_frozen(const FrozenValue& value, std::vector<std::uint8_t>& out) {
  Writer w(out);
  write(value, w);
}

// Without native recursion: each open container is an entry on a stack, so
// hostile nesting costs heap within the depth limit, never the thread's
// stack (a helper thread's is small, a sanitizer's frames large).
std::expected<FrozenValue, EncodeError> read_frozen(Reader& in) {
  Budget budget{in.remaining()};
  std::vector<OpenContainer> open;
  for (;;) {
    if (open.size() > std::size_t(FROZEN_MAX_DEPTH)) return std::unexpected(EncodeError::Malformed);
    auto tag = in.variant();
    if (!tag) return failed(tag);
    FrozenValue done;
    // A value without items: its payload read, then made the value.
    std::optional<EncodeError> unread;
    auto take = [&](auto read, auto make) {
      if (read) done = make(std::move(*read));
      else unread = read.error();
    };
    auto same = [](auto v) { return v; };
    switch (static_cast<FrozenTag>(*tag)) {
      case FrozenTag::Int: take(in.zigzag(), same); break;
      case FrozenTag::Float: take(in.f64(), same); break;
      case FrozenTag::String: take(in.text(), same); break;
      case FrozenTag::Bool: take(in.boolean(), same); break;
      case FrozenTag::None: done = FrozenNone{}; break;
      case FrozenTag::Bytes: take(in.bytes(), [](auto v) { return FrozenBytes{std::move(v)}; }); break;
      case FrozenTag::Enum: take(in.text(), [](auto v) { return FrozenEnum{std::move(v)}; }); break;
      case FrozenTag::List:
      case FrozenTag::Tuple:
      case FrozenTag::Set:
      case FrozenTag::Dict:
      case FrozenTag::Struct: {
        OpenContainer c;
        if (static_cast<FrozenTag>(*tag) == FrozenTag::Struct) {
          auto name = in.text();
          if (!name) return failed(name);
          c.type_name = std::move(*name);
        }
        auto n = in.count();
        if (!n) return failed(n);
        c.tag = static_cast<FrozenTag>(*tag);
        c.left = *n;
        if (c.tag == FrozenTag::Dict)  // a pair takes at least two bytes
          c.entries.reserve(budget.take(2 * in.reservation(*n, FROZEN_RESERVE_PAIRS)) / 2);
        else
          c.items.reserve(budget.take(in.reservation(*n, FROZEN_RESERVE_ITEMS)));
        if (*n != 0) {
          open.push_back(std::move(c));
          continue;
        }
        done = closed(c);
        break;
      }
      default: return std::unexpected(EncodeError::UnexpectedVariant);
    }
    if (unread) return std::unexpected(*unread);
    // A value is complete: it goes into its container, which may be
    // complete in turn.
    for (;;) {
      if (open.empty()) return done;
      OpenContainer& top = open.back();
      if (top.tag != FrozenTag::Dict) {
        top.items.push_back(std::move(done));
      } else if (!top.has_key) {
        top.key = std::move(done);
        top.has_key = true;
        break;
      } else {
        top.entries.push_back({std::move(top.key), std::move(done)});
        top.has_key = false;
      }
      if (--top.left != 0) break;
      done = closed(top);
      open.pop_back();
    }
  }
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
      case FrozenTag::String:
      case FrozenTag::Enum: done = check(in.text()); break;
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
      case FrozenTag::Dict:
      case FrozenTag::Struct: {
        if (static_cast<FrozenTag>(*tag) == FrozenTag::Struct)
          if (auto name = in.text(); !name) return failed(name);
        auto n = in.count();
        if (!n) return failed(n);
        // A count no input could hold stays unreached, so the check fails
        // where the reader does: at the end of the input.
        bool dict = static_cast<FrozenTag>(*tag) == FrozenTag::Dict;
        std::uint64_t items = !dict ? *n : *n > UINT64_MAX / 2 ? UINT64_MAX : 2 * *n;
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
