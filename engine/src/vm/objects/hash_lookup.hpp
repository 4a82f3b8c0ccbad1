#pragma once
// Hashing a struct instance's proxy freezes the instance (a key that changes
// would be lost in its dict or set), but a lookup keeps nothing: while a
// scope lives on this thread, hashing leaves the instance mutable.

namespace ombrel {

class HashLookupScope {
 public:
  HashLookupScope();
  ~HashLookupScope();
  HashLookupScope(const HashLookupScope&) = delete;
  HashLookupScope& operator=(const HashLookupScope&) = delete;
};

}  // namespace ombrel
