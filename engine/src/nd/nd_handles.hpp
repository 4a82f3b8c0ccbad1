#pragma once
// ND as the VM sees it: the one implementation of the VM's ND port
// (engine/src/vm/state/nd_port.hpp), lent to it when the module loads.

namespace ombrel {

// Registers ND with the VM; called before any VM code runs.
void register_nd();

}  // namespace ombrel
