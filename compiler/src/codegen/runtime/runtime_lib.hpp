#pragma once

#include <string_view>

namespace codegen::runtime {

// The runtime library text: the C source that every generated C file ends with,
// copied verbatim after the user's functions. It defines the four print
// functions and one C function for every builtin of the language (all of them
// returning int64_t or double, texts passed as int64_t addresses, text results
// in the shared buffer `_zk_retbuf` that the generated header defines).
//
// It compiles as C99 and as C++. Windows calls stand inside `#ifdef _WIN32`;
// elsewhere the text includes the POSIX headers it needs itself, but those
// declare what it uses only when the generated file defines
// `RUNTIME_POSIX_FEATURES` before its first `#include`.
extern const std::string_view RUNTIME_LIB;

// One prototype line for every function of `RUNTIME_LIB` except the four print
// functions (which the generated header declares), in text order. Generated
// code calls runtime functions before the text defines them; these lines,
// placed before the user's functions, make them known with their real
// parameter and result types.
extern const std::string_view RUNTIME_PROTOTYPES;

// The feature-test line a generated file needs outside Windows, before its
// first `#include`, so that the C library declares the POSIX functions the
// runtime calls under `-std=c99` (wrapped in `#ifndef _WIN32`).
extern const std::string_view RUNTIME_POSIX_FEATURES;

}  // namespace codegen::runtime
