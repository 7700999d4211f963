# Sourced by scripts/sanitize and scripts/fuzz: installs what they need and
# configures the one instrumented build folder they share. Its code is built
# by clang with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage hooks (which cost the unit tests little and let the fuzz targets
# reuse every library built for the sanitized tests). Each file is compiled
# alone (no unity batches), so a file that only compiles beside the others
# of its batch fails here.
SANITIZE_DIR="${SANITIZE_DIR:-build-sanitize}"

sanitizer_setup() {
  EXTRA_PACKAGES="clang libclang-rt-14-dev llvm" SETUP_BUILD=0 bash scripts/setup || return 1
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  local flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DAGENT_FUZZ=ON -DAGENT_UNITY=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
}

# How the instrumented programs report: every finding ends the program.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}"
