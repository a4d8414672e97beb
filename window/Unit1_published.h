// Unit1: TForm1's published names, the one list of every field and method
// its layout TFORM1 may name. TForm1 publishes them; the layout fuzzer
// publishes the same names on its stand-in form, so the two cannot drift
// apart (a name added here that the stand-in lacks does not compile).
#pragma once

#include <vector>

#include "vcl.h"

template <class Form>
std::vector<TPublishedEntry<Form>> TForm1PublishedNames() {
    return {
        {"Button1", &Form::Button1},
        {"Button2", &Form::Button2},
        {"Memo1", &Form::Memo1},
        {"Shape1", &Form::Shape1},
        {"BitBtn1", &Form::BitBtn1},
        {"Button1Click", &Form::Button1Click},
        {"Button2Click", &Form::Button2Click},
        {"FormPaint", &Form::FormPaint},
        {"BitBtn1Click", &Form::BitBtn1Click},
    };
}
