// Handing memory the service no longer uses back to the system.
#pragma once

namespace duskmire::app {

// After a check or a download of a large manifest, the freed records lie scattered through the
// heap, and glibc keeps what is not at its top: a manifest of millions of entries would leave
// hundreds of MiB resident for as long as the launcher runs. Returns the free pages to the system
// (glibc's malloc_trim); where the allocator does that by itself, nothing.
void return_free_memory();

}  // namespace duskmire::app
