#include <unistd.h>

#include "log/log_platform.hpp"

namespace duskmire::log {

unsigned long process_number() { return static_cast<unsigned long>(::getpid()); }

}  // namespace duskmire::log
