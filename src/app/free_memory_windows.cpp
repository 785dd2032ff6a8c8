#include "app/free_memory.hpp"

namespace duskmire::app {

// The Windows heap gives large free blocks back by itself.
void return_free_memory() {}

}  // namespace duskmire::app
