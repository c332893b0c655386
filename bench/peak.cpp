// Peak memory of one command: runs it as a child of this small process and prints the child's
// peak resident set in bytes to standard error, the command's own output left as it is. Linux
// carries the peak across exec, so a child of a large driver would start from the driver's size;
// this wrapper is small, so the figure is the command's own.
//
//   rulechat_bench_peak COMMAND [ARGUMENT...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rulechat_bench_peak COMMAND [ARGUMENT...]\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  std::fprintf(stderr, "peak_rss_bytes=%ld\n", usage.ru_maxrss * 1024L);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
