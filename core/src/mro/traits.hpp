/*
 * Keeps trait definitions in a table and computes from them, without changing the table, the
 * merged view of a struct. define() checks nothing about parents, so an unknown parent or a cycle
 * surfaces as an error string from resolve(). There, visit() first lays out the order, and the
 * fields and methods are then merged along it, so that a later trait overrides its ancestors.
 * Clashes are judged by extends() against the trait that last supplied the method.
 */
#pragma once
// Traits and their resolution for one struct: the traits it implements are
// linearized (parents first) and their fields, methods, static methods and
// abstract methods merged, with conflicts between unrelated traits reported.
// The VM instantiates it with its own default and method types.
#include <algorithm>
#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "core/src/support/string_hash.hpp"

namespace ombrel {

struct AbstractMethod {
  std::string name;
  bool is_static = false;
  friend bool operator==(const AbstractMethod&, const AbstractMethod&) = default;
};

struct AbstractMethodHash {
  // An instance and a static method of one name are different keys: for a name hash h they give 2h
  // and 2h + 1.
  size_t operator()(const AbstractMethod& m) const { return std::hash<std::string>{}(m.name) * 2 + m.is_static; }
};

using AbstractSet = std::unordered_set<AbstractMethod, AbstractMethodHash>;

// The names quoted and joined by ", " in byte order, for "missing" messages.
std::string sorted_quoted_names(std::vector<std::string> names);

template <class Default>
struct StructField {
  std::string name;
  Default default_value{};
  // Tells a field without a default from one whose default equals the value-initialized
  // default_value.
  bool has_default = false;
};

// Looked up by `std::string_view` without building a string.
template <class Method>
using MethodMap = tsl::ordered_map<std::string, Method, StringHash, std::equal_to<>>;

template <class Default, class Method>
struct TraitDef {
  std::string name;
  std::vector<std::string> parents;
  std::vector<StructField<Default>> fields;
  MethodMap<Method> methods;
  MethodMap<Method> static_methods;
  AbstractSet abstract_methods;
};

template <class Default, class Method>
struct TraitResolution {
  std::vector<std::string> order;
  std::vector<StructField<Default>> fields;
  MethodMap<Method> methods;
  MethodMap<Method> static_methods;
  AbstractSet abstract_methods;
};

// Trait name -> definition; redefining keeps the entry's position.
template <class Default, class Method>
class TraitTable {
 public:
  using Def = TraitDef<Default, Method>;
  using Resolution = TraitResolution<Default, Method>;
  using Result = std::expected<Resolution, std::string>;

  void define(Def def) {
    // The key is copied out first because def is moved from in the same call.
    std::string key = def.name;
    traits_.insert_or_assign(std::move(key), std::move(def));
  }
  const Def* find(std::string_view name) const {
    auto it = traits_.find(name);
    return it == traits_.end() ? nullptr : &it->second;
  }
  size_t size() const { return traits_.size(); }
  const tsl::ordered_map<std::string, Def, StringHash, std::equal_to<>>& entries() const { return traits_; }

  // Whether `target` is a parent of `start`, directly or transitively.
  bool extends(std::string_view target, std::string_view start) const {
    // Names already pushed are skipped, so a cyclic hierarchy still ends the walk.
    std::unordered_set<std::string> seen;
    std::vector<std::string> stack{std::string(start)};
    while (!stack.empty()) {
      // Looked up before the pop, which destroys the string that find() views.
      const Def* def = find(stack.back());
      stack.pop_back();
      if (!def) continue;
      for (const std::string& p : def->parents) {
        if (p == target) return true;
        if (seen.insert(p).second) stack.push_back(p);
      }
    }
    return false;
  }

  // `own_methods`: the instance methods the struct defines or inherits; a
  // method named there never conflicts.
  Result resolve(const std::vector<std::string>& implemented,
                 const std::unordered_set<std::string>& own_methods) const {
    Resolution out;
    // Shared by all the visits, so a trait reached by several paths enters the order once.
    std::unordered_set<std::string> in_progress, done;
    for (const std::string& name : implemented) {
      if (!find(name)) return std::unexpected(fmt::format("Trait '{}' not found", name));
      if (auto err = visit(name, in_progress, done, out.order); !err.empty()) return std::unexpected(err);
    }
    std::unordered_map<std::string, size_t> field_at;
    std::unordered_map<std::string, std::string> provider, static_provider;
    for (const std::string& tname : out.order) {
      const Def& t = *find(tname);
      for (const auto& f : t.fields) {
        // A redeclared field replaces the earlier one in its slot: if A has x, y and its child B
        // has x, the result is B's x at index 0 and A's y at index 1.
        auto [it, fresh] = field_at.try_emplace(f.name, out.fields.size());
        if (fresh) out.fields.push_back(f);
        else out.fields[it->second] = f;
      }
      auto merge = [&](const MethodMap<Method>& from, MethodMap<Method>& into,
                       std::unordered_map<std::string, std::string>& providers, bool is_static,
                       const char* kind) -> std::string {
        for (const auto& [m, fn] : from) {
          auto p = providers.find(m);
          // A redefinition is allowed when the struct has its own method or the previous provider
          // is an ancestor of this trait. The opposite relation needs no test, as ancestors come
          // earlier in the order.
          if (p != providers.end() && p->second != tname && !own_methods.contains(m) && !extends(p->second, tname))
            return fmt::format("{} has conflicting definitions from traits '{}' and '{}'",
                               fmt::format("{} '{}'", kind, m), p->second, tname);
          // An implementation settles the requirement left by an earlier trait, for the same kind
          // of method only.
          out.abstract_methods.erase({m, is_static});
          providers[m] = tname;
          into.insert_or_assign(m, fn);
        }
        return {};
      };
      if (auto err = merge(t.methods, out.methods, provider, false, "Method"); !err.empty())
        return std::unexpected(err);
      if (auto err = merge(t.static_methods, out.static_methods, static_provider, true, "Static method");
          !err.empty())
        return std::unexpected(err);
      for (const AbstractMethod& a : t.abstract_methods) {
        const auto& merged = a.is_static ? out.static_methods : out.methods;
        // An abstract declaration does not undo an implementation already merged, be it from this
        // trait or an earlier one.
        if (!merged.contains(a.name)) out.abstract_methods.insert(a);
      }
    }
    return out;
  }

 private:
  std::string visit(const std::string& name, std::unordered_set<std::string>& in_progress,
                    std::unordered_set<std::string>& done, std::vector<std::string>& order) const {
    if (done.contains(name)) return {};
    if (in_progress.contains(name)) return fmt::format("Cycle detected in trait hierarchy involving '{}'", name);
    const Def* def = find(name);
    if (!def) return fmt::format("Trait '{}' not found", name);
    in_progress.insert(name);
    for (const std::string& p : def->parents)
      if (auto err = visit(p, in_progress, done, order); !err.empty()) return err;
    in_progress.erase(name);
    done.insert(name);
    // Appended after the parents: C with parents A and B, visited first, gives A, B, C.
    order.push_back(name);
    return {};
  }

  tsl::ordered_map<std::string, Def, StringHash, std::equal_to<>> traits_;
};

}  // namespace ombrel
