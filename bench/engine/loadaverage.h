// The one-minute load average of the machine, which the benchmarks print
// beside their figures (0 when it cannot be read).
#pragma once

#include <cstdio>

inline double LoadAverage()
{
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    return load;
}
