/* Preloaded into the program by bench/microphone_latency: notes on the monotonic clock when a
 * connection to the audio server is begun, when a record stream is asked for and when its
 * first ten milliseconds of audio have been read, one line each in the file named by
 * PELD_BENCH_MARKS ("server <ns>", "connect <ns>", "first <ns>"). The program itself is
 * unchanged; its child processes do not inherit the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static FILE* marks;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pa_stream* awaited;       /* the newest record stream, until its first 10 ms are read */
static size_t awaited_bytes;     /* 10 ms of its samples */
static size_t read_bytes;

__attribute__((constructor)) static void open_marks(void) {
  const char* path = getenv("PELD_BENCH_MARKS");
  if (path) marks = fopen(path, "a");
  if (marks) setvbuf(marks, NULL, _IOLBF, 0);
  unsetenv("LD_PRELOAD");
}

static void mark(const char* what) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (marks) fprintf(marks, "%s %lld\n", what, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api) {
  static int (*real)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
  if (!real) real = (int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*))dlsym(RTLD_NEXT, "pa_context_connect");
  pthread_mutex_lock(&lock);
  mark("server");
  pthread_mutex_unlock(&lock);
  return real(c, server, flags, api);
}

int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags) {
  static int (*real)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
  if (!real) real = (int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t))dlsym(RTLD_NEXT, "pa_stream_connect_record");
  pthread_mutex_lock(&lock);
  mark("connect");
  awaited = s;
  awaited_bytes = 0;
  read_bytes = 0;
  pthread_mutex_unlock(&lock);
  return real(s, dev, attr, flags);
}

int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  static int (*real)(pa_stream*, const void**, size_t*);
  if (!real) real = (int (*)(pa_stream*, const void**, size_t*))dlsym(RTLD_NEXT, "pa_stream_peek");
  const int r = real(s, data, nbytes);
  if (r == 0 && *data && *nbytes) {
    pthread_mutex_lock(&lock);
    if (s == awaited) {
      if (!awaited_bytes) awaited_bytes = pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, pa_stream_get_sample_spec(s));
      read_bytes += *nbytes;
      if (read_bytes >= awaited_bytes) {
        mark("first");
        awaited = NULL;
      }
    }
    pthread_mutex_unlock(&lock);
  }
  return r;
}
