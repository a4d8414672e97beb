// The test runner is a program of the layer like any other: the layer's main()
// calls WinMain, which hands the process's arguments to GoogleTest.
#include <gtest/gtest.h>

#include "test_support.h"
#include "win32.h"
#include "win32_layer.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    testing::InitGoogleTest(&ProcessArgc(), ProcessArgv());
    const int result = RUN_ALL_TESTS();
    w32test::RemoveObjectFilesOfThisRun();
    return result;
}
