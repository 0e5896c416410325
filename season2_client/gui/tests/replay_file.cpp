// Writes a small replay of one status line (the fixture builder's), whose
// game length tells it apart at the test server: replay_file PATH DURATION_MS.
#include <cstdlib>
#include <iostream>

#include "test_support.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: replay_file PATH DURATION_MS\n";
        return 2;
    }
    vek::testing::write_file(argv[1], vek::testing::replay(std::strtoul(argv[2], nullptr, 10)));
    return 0;
}
