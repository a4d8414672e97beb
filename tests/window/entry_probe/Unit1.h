// A stand-in for the program's Unit1, to drive the program's entry through
// each of its paths: its TForm1 does what the probe's first argument says.
#pragma once

#include "vcl.h"

class TForm1 : public TForm {
  public:
    explicit TForm1(TComponent* Owner);
};

extern TForm1* Form1;
