// The JIT's policy on the VM side, in one place: how long a loop or a
// function is watched, recorded and given chances before the JIT decides
// for it or against it. Each figure weighs what compiled code saves against
// what recording, compiling and entering it cost; none of them changes what
// a program does, only where its time goes. (The hot threshold itself is the
// detector's, set by the user; the compiler's own limits are the trace's.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel::vm_jit {

// ---------------------------------------------------------------- loops: recording

// Recordings of one while loop that its exit may cut short before the loop
// is left to the interpreter: an escape-time loop ends often, and one of its
// next laps runs whole.
inline constexpr std::uint8_t MAX_CUT_SHORT = 8;
// Branches of one recording whose other side is joined before the first
// compile, and the instructions such a side may run to the back edge: short
// sides (`if hit { n = n + 1 }`) are the ones a second compile would cost
// most for.
inline constexpr std::size_t MAX_UNTAKEN_ARMS = 4;
inline constexpr std::size_t MAX_ARM_INSTRUCTIONS = 48;
// Instructions loops the recording is paused in are interpreted for, still
// watched for new positions, before their compiled code may be entered: an
// inner loop that keeps to known positions that long has shown its paths.
inline constexpr std::uint64_t PAUSE_WATCHED = 4096;
// Steps of a while loop's lap counter (`i = i + 1`) taken as one: a local
// moved by more per lap is not counting laps.
inline constexpr std::int64_t MAX_COUNTER_STEP = std::int64_t(1) << 20;

// ---------------------------------------------------------------- loops: entries

// Compiled entries of a loop weighed together, and the laps per entry, in
// halves, they must run on average to pay: an entry and its side exit cost
// about as much as one or two interpreted laps, so 1.5 laps is the break-even
// (an escape-time loop's entries at the edge of its image run about two).
inline constexpr std::uint32_t ENTRY_WINDOW = 64;
inline constexpr std::uint64_t PAYING_HALF_LAPS = 3;
// Laps a while loop's entry is counted as when it changed something and its
// trace has no lap counter to tell: enough that only entries that run no lap
// at all, mostly, give the loop up.
inline constexpr std::uint64_t UNCOUNTED_ENTRY_LAPS = 16;
// Arrivals a loop whose compiled entries have paid before is interpreted
// after a window of entries that did not: a rest, not a verdict.
inline constexpr std::uint32_t LOOP_REST_ARRIVALS = 1024;
// Laps a compiled while loop left by its side exit that are recorded and
// joined to its trace (the other side of a branch it had not seen): each is
// a compile, and a loop with more sides than this is not one trace's.
inline constexpr std::uint8_t MAX_LOOP_EXTENSIONS = 8;
// Recordings a compiled while loop's exits may start to find such a lap: a
// loop that only ever leaves at its end (an inner loop left alone) stops
// paying for them.
inline constexpr std::uint8_t MAX_EXTENSION_TRIES = 64;

// ---------------------------------------------------------------- loops inside loops

// Laps of a hot while loop per lap of the while loop around it, at most,
// for the enclosing loop to be recorded first: such a short inner loop is
// best compiled inside the enclosing loop's trace.
inline constexpr std::uint64_t FEW_LAPS = 64;
// How much more an entry of a compiled loop inside another does (its laps
// times its trace's length) than the instructions of the loop around it
// outside its inner loops, for that loop to wait: its own share of a lap
// is then a percent or two, which compiling it would save.
inline constexpr std::uint64_t INNER_SHARE = 64;
// Arrivals such a loop waits: about what a compile of it costs in laps
// interpreted, so that a loop going round that often is compiled all the
// same, and a run that ends sooner does not pay for a compile that cannot
// pay back (the loop around an escape-time image's rows).
inline constexpr std::uint32_t DOMINATED_WAIT = 8192;

// ---------------------------------------------------------------- functions

// Frames of a function nested in each other, when it is found hot, that
// make its recursion a chain whose depth is waited for before compiling it:
// compiled code serves only the levels it can reach.
inline constexpr std::size_t DEEP_WHEN_HOT = 64;
// Calls of a compiled body that did not fit it (other kinds of arguments)
// before it is weighed, and how many times its runs they must outnumber for
// it to go: such calls only pay for the checks.
inline constexpr std::uint32_t BODY_MISS_FLOOR = 64;
inline constexpr std::uint32_t BODY_MISS_RATIO = 2;
// Side exits of a compiled body before it is weighed; more exits than half
// its runs (a result of another kind) only double the work.
inline constexpr std::uint32_t BODY_EXIT_FLOOR = 16;
// Entries of a body in which its recursion went deeper than compiled code
// goes, one in this many runs, for it to go: each wastes its whole descent.
inline constexpr std::uint32_t DEEP_EXIT_SHARE = 4;
// Polls of the interpreter (one every 8,192 calls and back edges) a
// function found hot waits before its body is compiled, when no image an
// earlier process stored spares loading the code generator: loading it and
// compiling cost some 16 million instructions, what 50,000 calls of a short
// recursive function run interpreted. A run that ends sooner pays nothing
// for a compile it could not pay back; a longer one loses a few percent.
inline constexpr std::uint64_t COMPILE_WAIT_POLLS = 8;
// Frames kept free below the VM's call limit beside compiled code's own
// nesting (its self calls take none), so that it never succeeds at a depth
// the interpreter refuses.
inline constexpr std::size_t COMPILED_DEPTH_MARGIN = 2;

}  // namespace ombrel::vm_jit
