#include "engine/src/binding/call.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace ombrel::py::detail {

const char* join_doc(const char* line, const char* body) {
  if (!body || !*body) return line;
  // Each is made once, when its class's type object is (several classes may
  // be made at once on a build without the interpreter lock).
  static std::mutex mutex;
  static std::deque<std::string> kept;  // the type objects point into them for good
  std::lock_guard lock(mutex);
  return kept.emplace_back(std::string(line) + body).c_str();
}

}  // namespace ombrel::py::detail
