#pragma once
// How long the engines' worker threads spin before they sleep. ggml's OpenMP
// workers spin at every barrier and between passes for libgomp's spin count
// before they sleep: 300,000 pauses by default, about 10 ms on these
// processors. When one of a pass's threads loses its processor to another
// program (or to the program's own windows drawing), its partners burn their
// processors for that long at every barrier. A tenth of that, about 1 ms
// here, still covers the gaps of a quiet pass (a recogniser's work between
// its decoding steps), so quiet passes keep their speed, while a thread that
// was put aside costs each waiting partner about 1 ms. Sleeping sooner (a
// count of 10,000 or less, or OMP_WAIT_POLICY=passive) made quiet passes a
// quarter to a third slower here: waking an idle processor is slow on these
// machines. mu_engine_load_bench and mu_desktop_latency_bench show both.
//
// libgomp reads its setting once, as it is loaded, before main runs.

namespace mu::core {

// The spin count the program's engines run with (GOMP_SPINCOUNT).
inline constexpr const char* kEngineSpinCount = "30000";

// First thing in main: when neither GOMP_SPINCOUNT nor OMP_WAIT_POLICY is
// set, sets GOMP_SPINCOUNT and starts the same program again in this process
// (same process id, same arguments), so that libgomp reads it; in the run
// started again it returns at once, with GOMP_SPINCOUNT among own_variables()
// (own_environment.h). Returns, with nothing changed, when either is set
// already (a user's own choice wins) or the program cannot be started again.
void settle_engine_waits(char** argv);

}  // namespace mu::core
