#!/usr/bin/env bash
# Builds the toolchain twice, plainly and under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in both builds. The plain
# build's tests also build a project of their own against the compiler
# library, both ways another project takes it (add_subdirectory, and
# find_package after `cmake --install`).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

scripts/setup.sh build-sanitize -DZK_SANITIZE=ON -DZK_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
