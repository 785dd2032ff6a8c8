#include <windows.h>

#include "log/log_platform.hpp"

namespace duskmire::log {

unsigned long process_number() { return ::GetCurrentProcessId(); }

}  // namespace duskmire::log
