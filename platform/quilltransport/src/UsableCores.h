#pragma once

#include <cstddef>

namespace quilltransport {

// The cores that the calling thread may run on: those of its affinity mask (taskset, cpusets
// and container limits narrow it), or the machine's where the mask cannot be read; at least 1.
// Threads: any.
std::size_t UsableCores();

}  // namespace quilltransport
