// A deterministic stand-in for R's services: a seeded MT19937-64 for the index
// draws, a controllable interrupt, and input errors as exceptions.
#include <random>

#include "stand_in.h"
#include "support/r_services.h"

namespace trellbix {

namespace {

struct StandInState {
  std::mt19937_64 engine{42};
  long draws = 0;
  long gets = 0;
  long puts = 0;
  long unmatched_puts = 0;  // puts with no state taken
  long interrupt_at = 0;
  long checks = 0;
  bool show_progress = false;
  stand_in::ProgressLog progress;
};

StandInState& state() {
  static StandInState s;
  return s;
}

}  // namespace

namespace stand_in {

void seed(std::uint64_t value) {
  state().engine.seed(value);
  state().draws = 0;
  state().gets = 0;
  state().puts = 0;
  state().unmatched_puts = 0;
}

long draws() { return state().draws; }
long state_gets() { return state().gets; }
long state_puts() { return state().puts; }
long unmatched_puts() { return state().unmatched_puts; }

void interrupt_after(long n) {
  state().checks = 0;
  state().interrupt_at = n;
}

long interrupt_checks() { return state().checks; }

void show_progress(bool on) {
  state().show_progress = on;
  state().progress = ProgressLog();
}

const ProgressLog& progress_log() { return state().progress; }

}  // namespace stand_in

double random_index(double k) {
  state().draws += 1;
  if (!(k >= 1)) return 0;
  // Uniform on 0 .. k - 1 from the top 53 bits, like R's rejection-free path.
  const double u =
      static_cast<double>(state().engine() >> 11) * (1.0 / 9007199254740992.0);
  double x = static_cast<double>(static_cast<long long>(u * k));
  return x < k ? x : k - 1;
}

void random_state_get() { state().gets += 1; }
// R's state is taken and handed back in pairs, never nested: a put with no
// get open is a fault the tests look for.
void random_state_put() {
  StandInState& s = state();
  if (s.puts >= s.gets) s.unmatched_puts += 1;
  s.puts += 1;
}

namespace {

// Counts a check; true on the one where the planned interrupt comes.
bool interrupt_due() {
  StandInState& s = state();
  s.checks += 1;
  if (s.interrupt_at > 0 && s.checks >= s.interrupt_at) {
    s.interrupt_at = 0;
    return true;
  }
  return false;
}

}  // namespace

void check_user_interrupt() {
  if (interrupt_due()) throw stand_in::Interrupted();
}

bool user_interrupted() { return interrupt_due(); }

void input_error(const char* message) { throw stand_in::InputError(message); }

// The recording display: one object per start, so that a display used after
// its end shows up under the sanitizers.
struct ProgressDisplay {
  bool open = true;
};

ProgressDisplay* progress_start(int searches_asked, ProgressMeasure measure) {
  if (!state().show_progress || searches_asked <= 0) return nullptr;
  state().progress.starts += 1;
  state().progress.measure = measure;
  state().progress.asked = searches_asked;
  return new ProgressDisplay;
}

void progress_update(ProgressDisplay* display, const SearchProgress& progress) {
  if (display == nullptr) return;
  state().progress.updates.push_back(progress);
}

void progress_done(ProgressDisplay* display,
                   const SearchProgress& progress) noexcept {
  if (display == nullptr) return;
  state().progress.dones += 1;
  state().progress.last = progress;
  delete display;
}

}  // namespace trellbix
