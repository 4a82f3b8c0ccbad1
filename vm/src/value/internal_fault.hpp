#pragma once
// A fault the code treats as impossible (a dead handle, a borrow conflict).
// It is thrown, not returned: no caller is expected to handle it, and the
// Python boundary turns it into the engine's fault exception, which lies
// outside the Exception hierarchy. Unwinding releases any lock held.
#include <stdexcept>
#include <string>

namespace ombrel {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_fault(const std::string& message) { throw InternalFault(message); }

}  // namespace ombrel
