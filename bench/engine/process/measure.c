/* bench_measure: runs one shell command and prints its wall time and the
 * peak resident memory of it and of what it waited for.
 *
 *   bench_measure COMMAND
 *
 * prints "status SECONDS PEAK_KB" (status: the exit status, or 128 + the
 * signal that ended it) on standard output. The command runs under /bin/sh
 * with its standard output and error going nowhere unless it redirects them.
 *
 * Linux starts a forked process's peak at the resident memory of its parent,
 * and keeps it through exec: a benchmark that forks its measured commands
 * itself charges them its own memory. This small process is what forks them,
 * so that each peak is the command's own (plus about a megabyte). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_measure COMMAND\n");
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/bin/sh", "sh", "-c", argv[1], (char*)NULL);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("wait4");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    printf("%d %.6f %ld\n", code, seconds, usage.ru_maxrss);
    return 0;
}
