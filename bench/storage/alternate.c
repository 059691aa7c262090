/* Times two commands run one after the other, alternating, and prints for
 * each the median wall-clock time and the median processor time (user +
 * system), and the ratios of the second command to the first: the median
 * over the rounds of each round's own ratio. This machine (a shared virtual
 * one) switches between speeds for seconds at a time, so the ratio of the
 * two medians could pair a fast floor with a slow subject; a round's two
 * runs see the same speed. Each round changes which command goes first.
 *   alternate ROUNDS FLOOR_ARGV... -- SUBJECT_ARGV... */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct sample {
  double wall_ms;
  double cpu_ms;
};

static double
ms(struct timeval tv)
{
  return (double) tv.tv_sec * 1e3 + (double) tv.tv_usec / 1e3;
}

static struct sample
run_once(char **argv)
{
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", argv[0]);
    exit(1);
  }
  struct sample sample;
  sample.wall_ms =
      (double) (end.tv_sec - start.tv_sec) * 1e3 + (double) (end.tv_nsec - start.tv_nsec) / 1e6;
  sample.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return sample;
}

static int
compare(const void *a, const void *b)
{
  double x = *(const double *) a, y = *(const double *) b;
  return (x > y) - (x < y);
}

static double
median(double *values, int count)
{
  qsort(values, (size_t) count, sizeof *values, compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int
main(int argc, char **argv)
{
  int split = 2;
  while (split < argc && strcmp(argv[split], "--") != 0)
    split++;
  int rounds = argc > 1 ? atoi(argv[1]) : 0;
  if (rounds < 1 || split >= argc - 1 || split == 2) {
    fprintf(stderr, "usage: %s ROUNDS FLOOR_ARGV... -- SUBJECT_ARGV...\n", argv[0]);
    return 2;
  }
  argv[split] = NULL;
  char **commands[2] = {argv + 2, argv + split + 1};
  double *wall[2], *cpu[2];
  for (int c = 0; c < 2; c++) {
    wall[c] = calloc((size_t) rounds, sizeof(double));
    cpu[c] = calloc((size_t) rounds, sizeof(double));
    run_once(commands[c]); /* warm the caches */
  }
  double *wall_ratio = calloc((size_t) rounds, sizeof(double));
  double *cpu_ratio = calloc((size_t) rounds, sizeof(double));
  for (int i = 0; i < rounds; i++) {
    for (int k = 0; k < 2; k++) {
      int c = (i + k) % 2;
      struct sample sample = run_once(commands[c]);
      wall[c][i] = sample.wall_ms;
      cpu[c][i] = sample.cpu_ms;
    }
    wall_ratio[i] = wall[1][i] / wall[0][i];
    cpu_ratio[i] = cpu[1][i] / cpu[0][i];
    if (getenv("BENCH_VERBOSE") != NULL)
      fprintf(stderr, "round %d: %.1f / %.1f ms\n", i + 1, wall[0][i], wall[1][i]);
  }
  for (int c = 0; c < 2; c++) {
    printf("%-8s median wall %.1f ms, processor %.1f ms over %d runs (%s)\n",
           c == 0 ? "floor" : "subject", median(wall[c], rounds), median(cpu[c], rounds), rounds,
           commands[c][0]);
    free(wall[c]);
    free(cpu[c]);
  }
  printf("ratio: %.2f wall-clock, %.2f processor time (medians of the rounds' ratios)\n",
         median(wall_ratio, rounds), median(cpu_ratio, rounds));
  free(wall_ratio);
  free(cpu_ratio);
  return 0;
}
