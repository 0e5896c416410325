/*
 * Switches the standard streams to binary mode, then rebuilds the arguments as UTF-8 from the wide
 * command line, ignoring argc and argv.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "tool_start.h"

namespace vek::tools {

std::vector<std::string> start_tool(int, char**) {
    for (std::FILE* stream : {stdin, stdout, stderr})
        ::_setmode(::_fileno(stream), _O_BINARY);

    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) throw std::runtime_error("cannot read the command line");
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        // With -1 as the length, the size includes the terminating zero, which is trimmed after
        // conversion. A failed size query still reserves one byte to trim, giving an empty
        // argument.
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size > 0 ? static_cast<std::size_t>(size) : 1u, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.resize(arg.size() - 1);  // the terminating zero
        args.push_back(std::move(arg));
    }
    ::LocalFree(wide);
    return args;
}

}  // namespace vek::tools
