// The stand-in TForm1. Modes (first argument):
//   run       the loop runs; reports what the entry set up, then closes itself
//   exception throws Exception      derived  throws a class derived from it
//   int       throws an int          std      throws a std::exception
//   box       throws Exception with the real modal box, which it reads and closes
// The exception display prints "shown: [message]" in place of the box.
#include "Unit1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "win32_layer.h"

TForm1* Form1 = nullptr;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    const std::string mode = ProcessArgc() > 1 ? ProcessArgv()[1] : "";
    if (mode != "box") {
        Application->SetExceptionDisplay(
            [](const AnsiString& message) { Say("shown: [" + message + "]"); });
    }
    if (mode == "exception") throw Exception("no window today");
    if (mode == "derived") throw EReadError("a derived class");
    if (mode == "int") throw 42;
    if (mode == "std") throw std::runtime_error("not one of ours");
    if (mode == "box") {
        auto* poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            Say("box: [" + box->text().toStdString() + "]");
            box->button(QMessageBox::Ok)->click();
        });
        poll->start(20);
        throw Exception("in a box");
    }
    QTimer::singleShot(0, [this] {
        Say(std::string("Form1 set: ") + (Form1 == this ? "yes" : "no") +
            ", main form: " + (Application->MainForm == this ? "yes" : "no") +
            ", shown: " + (Visible ? "yes" : "no"));
        Close();
    });
}
