/*
 * Times the conversion of a tag to text.
 */
#include "engine/core/tag.h"

#include <benchmark/benchmark.h>

static void BM_TagToString(benchmark::State& state)
{
    zefra::Tag tag = zefra::MakeTag("SYMS");
    for (auto _ : state) {
        benchmark::DoNotOptimize(zefra::TagToString(tag));
        // Each pass gets a new value, so one result cannot serve all.
        ++tag;
    }
}
BENCHMARK(BM_TagToString);
