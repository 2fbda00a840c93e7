// Keeps the compiler from contracting a multiply and an add into one fused
// multiply-add. A fused operation rounds once where the written code rounds
// twice, so a design would score different bits on a machine (or with a
// compiler) that fuses by default: clang on every target, gcc on arm64 and
// wherever -march enables FMA.
//
// Every source that does the library's arithmetic includes this header
// before anything else, so that the setting covers the inline functions of
// the headers it includes as well (and gcc keeps inlining them: functions
// compiled under different optimisation settings are not inlined into each
// other). A compiler flag would do the same, but -ffp-contract=off is not a
// portable flag for an R package.
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#else
#pragma STDC FP_CONTRACT OFF
#endif
