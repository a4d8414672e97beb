// What the in-process tests of the program's window share: the system's
// error texts, a "MyMutex" private to the test run, and ending a window's
// workers before the window goes.
#pragma once

#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <string>

#include "Unit1.h"

namespace form_test {

// Turns take 55 ms; waits bounded by this only stop a hang.
inline constexpr int kGenerousMs = 20000;

// The system's text for a code, or "" when it has none.
inline std::string SystemText(DWORD code) {
    LPSTR buffer = nullptr;
    FormatMessageA(0x1300, nullptr, code, 0x0409, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text = buffer != nullptr ? buffer : "";
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

// Named objects of this process live in a private folder of its own, so
// that tests running side by side never share "MyMutex".
class PrivateObjectPlace {
  public:
    PrivateObjectPlace() {
        if (dir_.isValid()) chmod(dir_.path().toLocal8Bit().constData(), 0700);
    }
    bool Use() const {
        return dir_.isValid() && qputenv("WIN32_OBJECTS_DIR", dir_.path().toLocal8Bit());
    }

  private:
    QTemporaryDir dir_;
};

// A worker holds its window: the window goes only once every worker has
// ended. Stops them first if any still runs.
inline void EndWorkersThenDeleteForm1() {
    if (GetRunningThreadCount() != 0) Form1->Button2->Click();
    QTRY_VERIFY_WITH_TIMEOUT(GetRunningThreadCount() == 0, kGenerousMs);
    delete Form1;
    Form1 = nullptr;
}

}  // namespace form_test
