#pragma once
// The generator's object file for one trace turned into a `NativeImage`:
// sections laid out, every reference inside it resolved, and what only the
// running process knows (where the image and the call-backs are) left as
// relocations by index.
#include <optional>

#include <llvm/ADT/StringRef.h>
#include <llvm/Support/MemoryBufferRef.h>

#include "vm/src/jit/trace/native_image.hpp"

namespace ombrel::jit {

// None when the object uses anything the image cannot express (a
// relocation kind, a symbol outside `NATIVE_SYMBOLS`): the trace then only
// runs where it was compiled.
std::optional<NativeImage> native_image_of(llvm::MemoryBufferRef object, llvm::StringRef entry);

}  // namespace ombrel::jit
