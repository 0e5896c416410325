// Linked into the Windows tools: standard input and output carry bytes as
// they are, as on other systems (no CR added before LF, none taken away, no
// Ctrl+Z end of input), so a tool's output is the same everywhere.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

namespace {

const bool _binary = [] {
    for (std::FILE* stream : {stdin, stdout, stderr})
        ::_setmode(::_fileno(stream), _O_BINARY);
    return true;
}();

}  // namespace
