// The time limit of the Python type files (pytypes.cpp): how long a file's
// top-level code, or one build of one of its types, may run before it is
// interrupted and reported as too slow.
#pragma once

#include <chrono>

namespace zefra {

// 2 s unless changed. Any thread; counts from the next run on.
std::chrono::milliseconds GetPythonTypeTimeLimit();
void SetPythonTypeTimeLimit(std::chrono::milliseconds limit);

} // namespace zefra
