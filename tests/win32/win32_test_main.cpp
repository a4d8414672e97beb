// The test runner is a program of the layer like any other: the layer's main()
// calls WinMain, which hands the process's arguments to GoogleTest.
#include <gtest/gtest.h>

#include "win32.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    testing::InitGoogleTest(&ProcessArgc(), ProcessArgv());
    return RUN_ALL_TESTS();
}
