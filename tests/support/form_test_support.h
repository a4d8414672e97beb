// What the in-process tests of the program's window share: the system's
// error texts, a "MyMutex" private to the test run, a fresh main window, the
// lamp's colours and a watch on its paints, and ending a window's workers
// before the window goes.
#pragma once

#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <string>

#include "Unit1.h"
#include "vcl_testing.h"
#include "win32_layer.h"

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

// The main window's toolkit window.
inline QWidget* Window() {
    return vcl::testing::WidgetOf(Form1);
}

// A new main window, as the program makes it, shown; no owner yet. False if
// it never appeared.
[[nodiscard]] inline bool ShowNewForm1() {
    CurrentOwner = 0;
    Application->CreateForm<TForm1>(&Form1);
    Form1->Show();
    return QTest::qWaitForWindowExposed(Window());
}

// A click on a button, as the mouse makes it.
inline void Click(TButton* button) {
    QTest::mouseClick(vcl::testing::WidgetOf(button), Qt::LeftButton);
}

// The lamp's colour for an owner, as the program's paint sets it.
inline TColor LampFor(int owner) {
    return owner == 1 ? clRed : owner == 2 ? clLime : clYellow;
}

// Calls seen after every run of the main window's paint handler, with
// CurrentOwner just before and just after it and the lamp's colour then (a
// worker may change the owner while the handler runs).
inline void WatchPaints(std::function<void(int before, int after, TColor lamp)> seen) {
    const TNotifyEvent formPaint = Form1->OnPaint;
    Form1->OnPaint = [formPaint, seen = std::move(seen)](TObject* sender) {
        const int before = CurrentOwner;
        formPaint(sender);
        seen(before, CurrentOwner, Form1->Shape1->Brush->Color);
    };
}

// A worker holds its window: the window goes only once every worker has
// ended. Stops them first if any still runs.
inline void EndWorkersThenDeleteForm1() {
    if (GetRunningThreadCount() != 0) Form1->Button2->Click();
    QTRY_VERIFY_WITH_TIMEOUT(GetRunningThreadCount() == 0, kGenerousMs);
    delete Form1;
    Form1 = nullptr;
    CurrentOwner = 0;
}

}  // namespace form_test
