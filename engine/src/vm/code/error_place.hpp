#pragma once
// Where a run's error arose: the source text a code record was compiled
// from, and the chain of places an error passed on its way out, outermost
// first. An error raised inside a function of another file (an imported
// module) or inside a run nested in this one (an ND item, a callback) keeps
// the places of the code that raised it, so that its report can show them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrel {

struct SourceText {
  std::string text;
  std::string name;  // the file name a report shows
};
using SourceRef = std::shared_ptr<const SourceText>;

struct ErrorPlace {
  static constexpr uint32_t NOWHERE = UINT32_MAX;
  SourceRef source;  // none: a code record with no text (made from Python)
  uint32_t start_byte = 0;  // NOWHERE: no code of a run (a Python function)
  // What the code at this place had entered when the error arose: the
  // function it called, or the ND item it ran ("~> item 1"); empty at the
  // innermost place.
  std::string callee;
  std::string item;
};
using ErrorPlaces = std::shared_ptr<const std::vector<ErrorPlace>>;

// Where the debugger's pause stands, told to the pause callback that the VM
// calls on the same thread: the text of the paused code and, for each entry
// of the call stack it passes, the text that entry's call site lies in (none:
// a code record with no text, the program the debugger runs). Set for the
// length of the callback; null outside it.
struct PauseTexts {
  SourceRef here;
  std::vector<SourceRef> call_sites;
};
const PauseTexts*& current_pause_texts();

// `places` after a place nowhere that names the ND item (or the import) it
// came from: the place of the operation that ran the item then names the
// item.
ErrorPlaces with_item(const ErrorPlaces& places, std::string item);

}  // namespace ombrel
