// Stands in for a new release of the shell: a static program (it runs from any folder, with no
// libraries beside it) that records how it was started and ends. It appends one JSON line to the
// file named by TAVREN_RECORD: its pid, its parent's pid, CLOCK_MONOTONIC at entry in
// nanoseconds, the program path and its arguments; then prints one line to standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void put_json_string(FILE* out, const char* s) {
  fputc('"', out);
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p == '"' || *p == '\\')
      fprintf(out, "\\%c", *p);
    else if (*p < 0x20)
      fprintf(out, "\\u%04x", *p);
    else
      fputc(*p, out);
  }
  fputc('"', out);
}

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long started = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;

  const char* path = getenv("TAVREN_RECORD");
  if (path && *path) {
    FILE* out = fopen(path, "a");
    if (!out) return 2;
    fprintf(out, "{\"pid\": %d, \"ppid\": %d, \"started_ns\": %lld, \"argv\": [", (int)getpid(),
            (int)getppid(), started);
    for (int i = 0; i < argc; ++i) {
      if (i) fputs(", ", out);
      put_json_string(out, argv[i]);
    }
    fputs("]}\n", out);
    if (fclose(out) != 0) return 2;
  }
  printf("new release started at %lld\n", started);
  return 0;
}
