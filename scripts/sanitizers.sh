# Settings of the AddressSanitizer and UndefinedBehaviorSanitizer run (build-asan/). Source
# it, call `sanitizers_env DIR` before running the instrumented programs and
# `sanitizers_report DIR` after: it prints every report written to DIR and fails when there
# is one. `sanitizers_env_off` drops the settings again.

sanitizers_env() {
  local dir=$1
  local supp
  supp=$(cd "$(dirname "${BASH_SOURCE[0]}")/../native/tests/sanitizers" && pwd)
  mkdir -p "$dir"
  rm -f "$dir"/*
  # Reports go to files named after the process rather than to its standard error, which
  # a test may swallow. The web engine inside the program frees some of its own objects
  # with a smaller size than they were made with; that check cannot be suppressed for one
  # library, and the compiler's -Wdelete-non-virtual-dtor covers the program's own code.
  export ASAN_OPTIONS="log_path=$dir/asan:log_exe_name=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:new_delete_type_mismatch=0:halt_on_error=1"
  export UBSAN_OPTIONS="log_path=$dir/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  # UBSan's library does not read log_path under ASan: each instrumented binary hands it
  # this (native/tests/sanitizers/ubsan_report_path.c).
  export PELD_UBSAN_REPORT_PATH="$dir/ubsan"
}

sanitizers_env_off() {
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS PELD_UBSAN_REPORT_PATH
}

sanitizers_report() {
  local dir=$1 found=0 f
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    found=1
    echo "==== sanitizer report $(basename "$f")" >&2
    cat "$f" >&2
  done
  if [ $found -ne 0 ]; then
    echo "sanitizers: reports above; the run fails" >&2
    return 1
  fi
  echo "sanitizers: no reports"
}
