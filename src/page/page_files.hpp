// The page's web root (frontend/dist), compiled into the executable at build time.
#pragma once

#include <span>

#include "shell/shell.hpp"

namespace duskmire::page {

std::span<const shell::PageFile> files();

}  // namespace duskmire::page
