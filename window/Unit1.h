// Unit1: the program's main window.
#pragma once

#include "Unit1_published.h"
#include "vcl.h"
#include "workers.h"

class TForm1 : public TForm {
  public:  // published: the layout TFORM1 fills these fields and binds its events to these methods
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TMemo* Memo1 = nullptr;
    TShape* Shape1 = nullptr;
    TBitBtn* BitBtn1 = nullptr;
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void FormPaint(TObject* Sender);
    void BitBtn1Click(TObject* Sender);

  private:
    // Every name above (Unit1_published.h), for the layout reader.
    // Constructing this reads TFORM1 and fills the fields, so it comes after
    // them.
    TPublished<TForm1> Published{this, TForm1PublishedNames<TForm1>()};

  public:
    ControlBlock* Control = nullptr;
    HANDLE Thread1Handle = nullptr;
    HANDLE Thread2Handle = nullptr;
    HANDLE MutexHandle = nullptr;

    explicit TForm1(TComponent* Owner);
    ~TForm1() override;
};

// Appends the system's message text for the calling thread's last error code
// to Window's log pane.
void AddLastErrorLine(TForm1* Window);

extern TForm1* Form1;
