// The process's arguments, kept by main() for programs that hand them on.
// Apart from main() so that a program with a main() of its own can link
// the layer.
#include "internal.h"
#include "win32_layer.h"

namespace {
int argumentCount = 0;
char** arguments = nullptr;
}  // namespace

int& ProcessArgc() {
    return argumentCount;
}
char** ProcessArgv() {
    return arguments;
}

void win32_internal::KeepProcessArguments(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
}
