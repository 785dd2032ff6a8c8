#include <cstdlib>  // first: it tells whether the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/free_memory.hpp"

namespace duskmire::app {

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace duskmire::app
