// Work on large vectors shared out over several threads: filling them piece
// by piece, and sorting them (the pieces are sorted side by side, then
// merged pairwise, each round's merges side by side).
// The sort's result is the one std::sort gives for a strict weak order whose ties
// are broken by the keys themselves (the lists' keys carry their row index);
// with equal keys left, their order among themselves is unspecified.
#pragma once

#include "engine/core/tasks.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace toolkit {

/// Calls `work(first, end)` on consecutive pieces of [0, n) of at least
/// `minPiece` items, on several threads; returns when all are done.
template <typename Work>
void ParallelFor(std::size_t n, Work work, std::size_t minPiece = 1 << 15)
{
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t pieces = std::max<std::size_t>(1, std::min(cores, n / std::max<std::size_t>(minPiece, 1)));
    if (pieces < 2) {
        work(std::size_t{0}, n);
        return;
    }
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < pieces; ++i)
        tasks.emplace_back([&work, first = n * i / pieces, end = n * (i + 1) / pieces] { work(first, end); });
    zefra::RunTasks(std::move(tasks), static_cast<int>(pieces));
}

template <typename T, typename Less>
void ParallelSort(std::vector<T>& values, Less less, std::size_t minPiece = 1 << 16)
{
    const std::size_t n = values.size();
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t pieces = std::min(cores, n / std::max<std::size_t>(minPiece, 1));
    if (pieces < 2) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    // A power of two, so that every merge round pairs all the runs.
    std::size_t power = 1;
    while (power * 2 <= pieces)
        power *= 2;
    pieces = power;

    std::vector<std::size_t> bounds(pieces + 1);
    for (std::size_t i = 0; i <= pieces; ++i)
        bounds[i] = n * i / pieces;
    const int threads = static_cast<int>(pieces);
    {
        std::vector<std::function<void()>> tasks;
        for (std::size_t i = 0; i < pieces; ++i)
            tasks.emplace_back([&, i] {
                std::sort(values.begin() + std::ptrdiff_t(bounds[i]), values.begin() + std::ptrdiff_t(bounds[i + 1]),
                          less);
            });
        zefra::RunTasks(std::move(tasks), threads);
    }
    std::vector<T> buffer(n);
    std::vector<T>* from = &values;
    std::vector<T>* to = &buffer;
    for (std::size_t width = 1; width < pieces; width *= 2) {
        std::vector<std::function<void()>> tasks;
        for (std::size_t i = 0; i < pieces; i += 2 * width) {
            const std::size_t lo = bounds[i], mid = bounds[i + width], hi = bounds[i + 2 * width];
            tasks.emplace_back([&, lo, mid, hi] {
                std::merge(std::make_move_iterator(from->begin() + std::ptrdiff_t(lo)),
                           std::make_move_iterator(from->begin() + std::ptrdiff_t(mid)),
                           std::make_move_iterator(from->begin() + std::ptrdiff_t(mid)),
                           std::make_move_iterator(from->begin() + std::ptrdiff_t(hi)),
                           to->begin() + std::ptrdiff_t(lo), less);
            });
        }
        zefra::RunTasks(std::move(tasks), threads);
        std::swap(from, to);
    }
    if (from != &values)
        values.swap(*from);
}

} // namespace toolkit
