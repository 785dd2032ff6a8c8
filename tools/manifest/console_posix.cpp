#include "manifest/console.hpp"

namespace duskmire::manifest_tool {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

void use_binary_standard_output() {}  // POSIX streams never translate

}  // namespace duskmire::manifest_tool
