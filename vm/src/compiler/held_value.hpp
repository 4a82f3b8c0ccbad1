#pragma once
// One owned reference to a `PureValue`: the compiler's pools and pattern
// records hold their constants through it.
#include <utility>

#include "vm/src/value/pure_value.hpp"

namespace ombrel {

class HeldPure {
 public:
  HeldPure() = default;
  // Takes over the reference `v` carries.
  static HeldPure adopt(PureValue v) {
    HeldPure h;
    h.v_ = v;
    return h;
  }
  HeldPure(const HeldPure& o) : v_(o.v_.clone()) {}
  HeldPure(HeldPure&& o) noexcept : v_(std::exchange(o.v_, PureValue::nil())) {}
  HeldPure& operator=(HeldPure o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~HeldPure() { v_.drop(); }

  PureValue get() const { return v_; }
  // A new reference for a receiver that takes one.
  PureValue share() const { return v_.clone(); }

 private:
  PureValue v_ = PureValue::nil();
};

}  // namespace ombrel
