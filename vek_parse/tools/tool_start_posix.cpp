/*
 * Returns the arguments, program name first, as their unchanged bytes.
 */
#include "tool_start.h"

namespace vek::tools {

std::vector<std::string> start_tool(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vek::tools
