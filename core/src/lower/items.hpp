// Building argument lists by moving: a braced list would copy every subtree.
#pragma once

#include <utility>
#include <vector>

#include "core/src/ir/ir.hpp"

namespace ombrel {

template <class... T>
std::vector<IR> ir_items(T&&... values) {
  std::vector<IR> out;
  out.reserve(sizeof...(values));
  (out.push_back(IR(std::forward<T>(values))), ...);
  return out;
}

}  // namespace ombrel
