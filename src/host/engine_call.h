// The call of the registered search routine, as R makes it, and its decoding
// into the arguments of the engine that its mode names. Plain C++ (no R), so
// the decoding is tested with the engines.
//
// One routine serves both engines, with one set of slots: modes 0, 1, 2 and 4
// are the block driver's layouts; mode 3 is the crossed engine (the
// row-column design of the R surface), which reads `searches` as its
// variant and `segment_of` as its floor design. `options` holds flags: bit 0
// allows the treatment form where it applies, bit 1 makes the work cap
// strict, bit 2 makes a user interrupt end the search as its time limit
// would (the best design so far is returned) instead of leaving the call.
// An optional second entry of `options` chooses the block driver's sweep.
#pragma once

#include <vector>

#include "blocks/blocks_engine.h"
#include "crossed/crossed_engine.h"

namespace trellbix {
namespace host {

// The routine's mode that runs the crossed engine.
constexpr int kCrossedMode = 3;

// The mode of the memory routine that estimates the scoring of one design
// rather than a search.
constexpr int kScoreMode = -1;

struct EngineCall {
  int v = 0;
  int r = 0;
  // One replication per treatment when R gives `r` as a vector (then r is
  // 0); empty for one r.
  std::vector<int> replication;
  int b = 0;
  int searches = 0;
  int kicks = 0;
  int stall_limit = 0;
  double max_evaluations = 0;
  double time_limit = 0;
  bool debug = false;
  std::vector<int> start;  // 1-based, or empty for none
  double work_cap = 0;
  int check_interval = 0;
  double evaluation_cost = 0;
  int mode = 0;
  std::vector<int> column_of;   // 0-based
  std::vector<int> block_of;    // 0-based
  std::vector<int> segment_of;  // 0-based; in mode 3 the 1-based floor
  int options = 0;
  // The block driver's sweep (a SweepChoice), from an optional second entry
  // of the routine's `options`; 0, the default, is the full sweep.
  int sweep = 0;
};

// Refuses a mode or options the routine does not know; these come first,
// whatever the mode.
void check_codes(const EngineCall& call);

// The block driver's arguments of a call of mode 0, 1, 2 or 4.
BlocksEngineArgs blocks_engine_args(const EngineCall& call,
                                    double memory_limit);

// The crossed engine's arguments of a call of mode 3, with the start and the
// floor design made 0-based. Refuses, before anything of the layout is
// built, a start of the wrong length and a problem whose estimated memory
// exceeds `memory_limit`.
CrossedEngineArgs crossed_engine_args(const EngineCall& call,
                                      double memory_limit);

// Raises the size error of a row-column problem whose `need` bytes
// exceed `limit`.
void check_crossed_memory(double need, double limit);

}  // namespace host
}  // namespace trellbix
