/*
 * Counts the cores of the thread's affinity mask, falling back to hardware_concurrency, which may
 * be 0 when unknown.
 */
#include "UsableCores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quilltransport {

std::size_t UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return std::max<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&cores)), 1);
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace quilltransport
