// The process's start-up: main() calls the program's WinMain and ends the
// process with its result.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "internal.h"

int main(int argc, char** argv) {
    win32_internal::KeepProcessArguments(argc, argv);
    // The command-line tail: everything after the program's name.
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    constexpr int kShowDefault = 10;
    const int result = WinMain(nullptr, nullptr, tail.data(), kShowDefault);
    // The end of the process, as on the original system: every thread stops
    // here, and no destructor of a static object runs under a thread that
    // may still be using it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(result);
}
