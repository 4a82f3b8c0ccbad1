#include "engine/src/vm/state/state.hpp"
#include "engine/src/vm/state/ops.hpp"

#include <Python.h>

#include <cstring>
#include <new>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/memory_reserve.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

void Frame::enter(const CodeRef& c) {
  locals.assign(c ? c->nlocals : 0, Value::unbound());
  set_code(c);
  if (keeps_refs) {
    closure.reset();
    keeps_refs = false;
  }
}

void Frame::set_match_bindings(std::optional<MatchBindings> b) {
  if (!b) return clear_match_bindings();
  MatchBindings& list = reset_match_bindings();
  list.insert(list.end(), b->begin(), b->end());
}

void Frame::drop_match_bindings() {
  // Cleared first: a release may run code that looks at the frame.
  MatchBindings old;
  old.swap(match_list);
  has_match_bindings = false;
  for (auto& [slot, v] : old) release(v);
  old.clear();
  if (match_list.empty()) match_list.swap(old);  // keep the storage
}

void Frame::clear_rare() {
  FrameRare& r = *rare;
  r.handlers.clear();
  if (!r.saved_exceptions.empty()) {
    r.saved_exceptions.clear();
    r.saved_places.clear();
  }
  if (r.pending) r.pending.reset();
  if (r.operator_call) {
    OperatorCall call = *r.operator_call;
    r.operator_call.reset();
    release(call.a);
    release(call.b);
  }
}

void Frame::clear() {
  // Most frames end with nothing but their stack and locals to release.
  uint32_t n = stack.size();
  stack.set_size(0);
  for (uint32_t i = 0; i < n; ++i) release(stack[i]);
  if (lent_first) [[unlikely]] {
    lent_first = false;
    locals[0] = Value::unbound();
  }
  for (Value v : locals) release(v);
  locals.clear();
  if (!blocks.empty()) [[unlikely]] {
    for (BlockEntry& b : blocks)
      for (Value v : b.saved) release(v);
    blocks.clear();
  }
  if (has_match_bindings) [[unlikely]]
    clear_match_bindings();
  if (rare) [[unlikely]]
    clear_rare();
  pc = 0;
  activation = 0;
  block_elided = false;
  module_left_out = 0;
  if (!keeps_refs) {
    set_code(nullptr);
    if (closure) closure.reset();
  }
  if (super_context) [[unlikely]]
    super_context = {};
  discard_result = false;
}

VMState::VMState() : VMState(nullptr, nullptr) {}

// Tables of its own only where none is shared: a lambda broadcast makes a
// state per element.
VMState::VMState(StructRegistry* shared_structs, FunctionTable* shared_functions)
    : own_structs(shared_structs ? nullptr : std::make_unique<StructRegistry>()),
      functions(shared_functions ? shared_functions : &FunctionTable::process()),
      structs(shared_structs ? shared_structs : own_structs.get()) {
  frame_store.reserve(FRAME_POOL_LIMIT);
  call_stack.reserve(64);
}

const TablesLinkRef& VMState::tables_link() {
  if (!tables_link_) tables_link_ = std::make_shared<TablesLink>();
  tables_link_->tables = tables();
  return tables_link_;
}

VMState::~VMState() {
  if (tables_link_) tables_link_->tables = {};
  unwind_all();
  // A thread still pointing at this state's tables must not keep them.
  ThreadTables& t = current_tables();
  if (t.structs == own_structs.get()) t.structs = nullptr;
  if (t.enums == &enums) t.enums = nullptr;
  ThreadTables saved = t;
  t = tables();  // releases below may need this state's registry
  if (jit_data) jit_data->release();
  frame_store.clear();  // pooled frames may keep closures
  clear_exports();
  // Proxies that outlive the state keep their instances' last values. What
  // the state itself held is gone by now: its copies of the globals would
  // otherwise keep every instance a program ends with, each converted only
  // to be freed.
  if (own_structs) {
    try {
      detach_struct_proxies(*own_structs);
    } catch (const std::bad_alloc&) {
      // Too little memory to give every proxy its values: the storage
      // stays instead, and the proxies go on reading their instances in it.
      give_back_memory_reserve();
      (void)own_structs.release();
    }
  }
  t = saved;
}

void VMState::let_program_values_go() {
  ThreadTables& t = current_tables();
  ThreadTables saved = t;
  t = tables();
  unwind_all();
  frame_store.clear();
  clear_exports();
  t = saved;
}

void VMState::clear_exports() {
  auto old = std::move(exports);
  exports.clear();
  export_holes = 0;
  exports_stamp = new_layout_stamp();
  exports_renewed();
  for (auto& [name, v] : old) release(v);
}

bool VMState::renew_fully(bool keep_frame_code, ThreadTables* thread) {
  // Profile counts are read only through a VM object, whose state is never
  // renewed, and are left as they are: a state counting now is refused.
  if (own_structs || profile_enabled || interrupt.use_count() != 1 || breakpoints.use_count() != 1 ||
      !breakpoints->empty() || !nd_recur_calls.empty() || !operator_args.empty())
    return false;
  if (tables_link_) {
    tables_link_->tables = {};
    tables_link_.reset();
  }
  unwind_all();
  ThreadTables& t = thread ? *thread : current_tables();
  if (t.enums == &enums) t.enums = nullptr;
  bool frames_hold = false;
  if (!keep_frame_code)
    for (const Frame& f : frame_store) frames_hold |= f.keeps_refs;
  // Most runs leave none of these (a lambda broadcast renews per element).
  if (frames_hold || !exports.empty() || !breakpoint_bits.by_code.empty() || debug_callback || context || operators ||
      set_type || empty_topos || jit_data || !traits.entries().empty()) [[unlikely]] {
    ThreadTables saved = t;
    t = tables();  // releases below may need this state's registry
    if (frames_hold)
      for (Frame& f : frame_store)
        if (f.keeps_refs) {
          f.keeps_refs = false;
          f.set_code(nullptr);
          f.closure.reset();
        }
    if (!exports.empty()) clear_exports();
    if (!breakpoint_bits.by_code.empty()) breakpoint_bits = BreakpointBits{};
    debug_callback = {};
    context = {};
    operators.reset();
    set_type = {};
    empty_topos = {};
    // The JIT goes off below: a frame that keeps its code keeps no marks.
    if (jit_data)
      for (Frame& f : frame_store) f.jit_marks = nullptr;
    jit_data.reset();
    if (!traits.entries().empty()) traits = VmTraitTable();
    t = saved;
  }
  breakpoint_bits.version = ~uint64_t{0};
  breakpoint_bits.last_code = nullptr;
  breakpoint_bits.last_bits = nullptr;

  id = next_id.fetch_add(1, std::memory_order_relaxed);
  activations = 0;
  call_stack.clear();
  lazy_entries = 0;
  // match_scratch is empty between tests: it keeps its storage.
  unwound_codes.clear();
  forget_written_exports();
  seen_generation = 0;
  exports_stamp = new_layout_stamp();
  exports_renewed();
  watched_holes.clear();
  watched_layout = 0;
  export_holes = 0;  // none without entries
  block_shadows.clear();
  if (enums.size()) enums = EnumRegistry();
  if (!enum_type_ids.empty()) enum_type_ids.clear();
  // Compared with a constant length, which the compiler does inline.
  if (source_name.size() != 7 || std::memcmp(source_name.data(), "<input>", 7) != 0) [[unlikely]]
    source_name = "<input>";
  source_text.reset();
  current_start_byte = 0;
  instruction_count = 0;
  last_error.reset();
  trace_enabled = false;
  memory_limit = uint64_t{2048} << 20;
  if (interrupt->load(std::memory_order_relaxed)) interrupt->store(false);
  step_mode = 0;
  step_depth = 0;
  paused_here = false;
  last_pause_start = 0;
  jit_enabled = false;
  recording = false;
  may_detach = 0;
  slow_since_edge = false;
  lent_words = 0;
  module_copies_due = 0;
  callee_copies_due = 0;
  // element_run belongs to the broadcast running on the state, which renews
  // it between elements.
  last_constructed = {};
  error.reset();
  slow_since_renew = false;
  return true;
}
// Each member of the state is set again above: one added later has to be too.
static_assert(sizeof(VMState) == 3480, "a new VMState member must be renewed in VMState::renew");

void VMState::add_frame() {
  if (frame_store.size() == frame_store.capacity() && frame_store.capacity() < MAX_CALL_DEPTH + 1) {
    // Where the system refuses that much address space at once, the array
    // grows as a recursion needs it instead, moving its frames each time.
    try {
      frame_store.reserve(MAX_CALL_DEPTH + 1);
    } catch (const std::bad_alloc&) {
    }
  }
  frame_store.emplace_back();
}

Frame* VMState::build_frame() {
  if (frame_store.size() == frame_store.capacity()) return nullptr;
  return &frame_store.emplace_back();
}

Frame& VMState::push_frame(const CodeRef& code) {
  if (depth == frame_store.size()) add_frame();
  Frame& f = frame_store[depth++];
  f.enter(code);
  return f;
}

void VMState::write_lazy_entries() {
  size_t d = depth;
  for (size_t n = lazy_entries; n;)
    if (frame_store[--d].lazy_entry) --n;
  // `d` is the lowest of them; the bottom frame is never one.
  for (; d < depth; ++d) {
    Frame& f = frame_store[d];
    if (!f.lazy_entry) continue;
    f.lazy_entry = false;
    call_stack.push_back({f.code.get(), position_of(frame_store[d - 1])});
  }
  lazy_entries = 0;
}

void VMState::pop_frame() {
  Frame& f = frame_store[depth - 1];
  if (f.lazy_entry) [[unlikely]] {
    // Only a run given up on (a native exception) drops one unwritten.
    f.lazy_entry = false;
    --lazy_entries;
  }
  f.clear();
  --depth;
  // Frames above the active ones stay built while the run lasts, up to a
  // recursion's worth, so that a deep recursion entered again finds every
  // level ready (the loop's call takes a built frame and allocates
  // nothing); the run's end gives back all but a few.
  constexpr size_t KEPT_FRAMES = size_t{1} << 16;
  if (frame_store.size() - depth > KEPT_FRAMES) [[unlikely]]
    frame_store.pop_back();
  if (depth == 0 && frame_store.size() > FRAME_POOL_LIMIT) [[unlikely]]
    drop_pooled_frames(FRAME_POOL_LIMIT);
}

// Everything inline: after a deep recursion this destroys a frame per level,
// most holding nothing but their code and closure.
[[gnu::flatten]] void VMState::drop_pooled_frames(size_t keep) {
  frame_store.erase(frame_store.begin() + keep, frame_store.end());
}

void VMState::unwind_frames() {
  while (depth) pop_frame();
  block_shadows.clear();
}

VmError runtime_error(std::string message) { return VmError::with_message(VmError::Kind::RuntimeError, std::move(message)); }
VmError type_error(std::string message) { return VmError::with_message(VmError::Kind::TypeError, std::move(message)); }
VmError attribute_error(std::string_view text) {
  if (text.starts_with("AttributeError: ")) text.remove_prefix(16);
  return VmError::with_message(VmError::Kind::AttributeError, std::string(text));
}

}  // namespace ombrel
