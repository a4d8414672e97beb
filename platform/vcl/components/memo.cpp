// TMemo and its Lines, which any thread may add to.
#include "components_private.h"
#include "text_pane.h"

namespace vcl {

// The log pane under a memo: a toolkit widget that knows nothing of the
// framework (platform/textpane).
class MemoPane final : public textpane::TextPane {};

// The memo's lines. Add from another thread goes through the gate: it waits
// for the UI thread to append, and lets go when the loop ends or the memo
// goes (see UiGate).
class MemoLines final : public TStrings {
  public:
    explicit MemoLines(MemoPane* pane) : pane_(pane) {}

    int Add(const AnsiString& S) override {
        if (IsUiThread()) return pane_->AppendLine(S);
        int index = -1;
        gate_.Call([&] { index = pane_->AppendLine(S); });
        return index;
    }

    // Before the pane goes: no other thread reaches it from here on.
    void Close() { gate_.Close(); }

  protected:
    int GetCount() const override { return pane_->LineCount(); }

    AnsiString Get(int Index) const override {
        if (Index < 0 || Index >= pane_->LineCount()) {
            throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
        }
        return pane_->Line(Index);
    }

  private:
    MemoPane* pane_;
    UiGate gate_;
};

}  // namespace vcl

TMemo::TMemo(TComponent* AOwner) : TMemo(AOwner, vcl::NewWidget<vcl::MemoPane>()) {}

TMemo::TMemo(TComponent* AOwner, vcl::MemoPane* Pane)
    : TWinControl(AOwner, Pane), pane_(Pane), lines_(std::make_unique<vcl::MemoLines>(Pane)) {
    SetBounds(0, 0, 185, 89);
}

TMemo::~TMemo() {
    lines_->Close();
}

TStrings* TMemo::GetLines() const {
    return lines_.get();
}

void TMemo::SetScrollBars(TScrollStyle Value) {
    scrollBars_ = Value;
    pane_->SetScrollBars(Value == ssVertical || Value == ssBoth,
                         Value == ssHorizontal || Value == ssBoth);
}

void TMemo::SetWordWrap(bool Value) {
    wordWrap_ = Value;
    pane_->SetWordWrap(Value);
}

bool TMemo::GetReadOnly() const {
    return pane_->ReadOnly();
}
void TMemo::SetReadOnly(bool Value) {
    pane_->SetReadOnly(Value);
}
