// The process's memory as the system sees it.
#pragma once

namespace kelbrin::platform {

// Gives the memory that the allocator holds free, in every arena, back to
// the system where it can. For a long-running process after a burst of
// work: freed buffers otherwise stay counted in its resident size.
void ReleaseFreeMemory();

}  // namespace kelbrin::platform
