/* The reference program of the similarity database: linked statically
   against the MinGW run time so that the build can record the run-time
   functions it pulls in (formatted output, conversions, sorting, maths,
   the 64-bit and 128-bit arithmetic of libgcc). Every input comes from the
   command line so that nothing is folded away. */
#define __USE_MINGW_ANSI_STDIO 1
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static int compare(const void* a, const void* b)
{
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

int main(int argc, char** argv)
{
    uint64_t a = argc > 1 ? strtoull(argv[1], NULL, 0) : 7;
    int64_t b = argc > 2 ? strtoll(argv[2], NULL, 0) : 3;
    double x = argc > 3 ? strtod(argv[3], NULL) : 1.5;
    uint64_t r = a / (uint64_t)(b | 1) + a % (uint64_t)(b | 1) + (uint64_t)(b / 5) + (uint64_t)(b % 5);
#ifdef __SIZEOF_INT128__
    unsigned __int128 w = (unsigned __int128)a << 64 | (uint64_t)b;
    r += (uint64_t)(w / (unsigned __int128)(b | 3)) + (uint64_t)(w % (unsigned __int128)(b | 5));
#endif
    qsort(argv, (size_t)argc, sizeof *argv, compare);
    wchar_t wide[64];
    mbstowcs(wide, argv[0], 63);
    wide[63] = 0;
    printf("%llu %g %g %g %ls %Lf\n", (unsigned long long)r, pow(x, 2.5), fmod(x, 0.7), ldexp(x, (int)b), wide,
           (long double)x * 3);
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%e", sqrt(x) + exp(x) + log(x + 1.0));
    puts(buffer);
    return (int)(r & 0x7f);
}
