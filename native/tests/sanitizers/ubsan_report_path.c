/* Linked into every binary of the sanitizer build. GCC runs UBSan as a plugin of ASan from
 * a library of its own, and nothing hands that library the report file: UBSAN_OPTIONS'
 * log_path is not read there, so its reports went to standard error, where nobody reads
 * them for the program the end-to-end tests start. This points them at the file named by
 * PELD_UBSAN_REPORT_PATH (scripts/sanitizers.sh sets it beside ASan's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void ubsan_reports_to_file(void) {
  const char* path = getenv("PELD_UBSAN_REPORT_PATH");
  if (!path || !*path) return;
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!ubsan) return;
  /* The library's own setter: the one the program sees by name is ASan's. */
  void (*set_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
  if (set_path) set_path(path);
  dlclose(ubsan);
}
