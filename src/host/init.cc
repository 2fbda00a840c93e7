// The routine table. Dynamic lookup is off and symbols are forced: the
// routines can be reached only through their registered symbol objects.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {

// C linkage keeps parameter types out of the symbol name, so a declaration here that differs from
// its definition still links; change both together.
SEXP _Trellbix_blocks_engine_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP, SEXP);
SEXP _Trellbix_score_blocks_cpp(SEXP, SEXP, SEXP, SEXP);
SEXP _Trellbix_memory_need_cpp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _Trellbix_stop_reasons_cpp(void);
SEXP _Trellbix_simulation_rng_cpp(SEXP);
// The first argument is the external pointer returned by the routine above; completed draws
// advance its state in place, so successive calls continue one sequence.
SEXP _Trellbix_simulation_uniforms_cpp(SEXP, SEXP);
SEXP _Trellbix_close_call_bar_cpp(SEXP);

// R checks each call's argument count against the number here, 18 for the engine. The cast hides a
// wrong count from the compiler, and the null row marks the table's end.
static const R_CallMethodDef CallEntries[] = {
    {"_Trellbix_blocks_engine_cpp", (DL_FUNC)&_Trellbix_blocks_engine_cpp, 18},
    {"_Trellbix_score_blocks_cpp", (DL_FUNC)&_Trellbix_score_blocks_cpp, 4},
    {"_Trellbix_memory_need_cpp", (DL_FUNC)&_Trellbix_memory_need_cpp, 6},
    {"_Trellbix_stop_reasons_cpp", (DL_FUNC)&_Trellbix_stop_reasons_cpp, 0},
    {"_Trellbix_simulation_rng_cpp", (DL_FUNC)&_Trellbix_simulation_rng_cpp, 1},
    {"_Trellbix_simulation_uniforms_cpp",
     (DL_FUNC)&_Trellbix_simulation_uniforms_cpp, 2},
    {"_Trellbix_close_call_bar_cpp", (DL_FUNC)&_Trellbix_close_call_bar_cpp, 1},
    {NULL, NULL, 0}};

// R finds this function by name when it loads the library, so the suffix must match the library's
// name.
void R_init_Trellbix(DllInfo* dll) {
  // Only the .Call table is filled; the NULLs stand for .C, .Fortran and .External.
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
