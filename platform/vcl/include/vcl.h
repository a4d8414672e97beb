// vcl.h — the component framework the program is written against, over Qt 6 Widgets.
//
// The whole face of the layer: the classes a VCL program names (TApplication,
// TForm, TButton, TMemo, TShape, …) with the behaviour such a program relies
// on. Nothing here includes a Qt header, and everything else in this folder
// is private to the layer. The toolkit's widget class is named once, by a
// forward declaration: controls hold their widget through an opaque pointer
// that only their protected constructors and private members name, so a
// program compiles against this header without the toolkit's headers and
// cannot reach a widget through it.
//
// Threads
//   Components belong to the UI thread (the one that called
//   Application->Initialize). Two things are safe from any thread: reading a
//   window's Handle (and posting to it with PostMessageA), and TMemo's
//   Lines->Add. Everything else is for the UI thread only.
//
// Events
//   An event is a TNotifyEvent: a callable taking the Sender. The layer calls
//   it on the UI thread. An exception that escapes a handler run by the layer
//   (a click, a paint) is shown by Application->ShowException, and the
//   program carries on, as the message loop of the original does.
//
// Forms and their layout
//   A form class publishes the fields and methods that its layout may name in
//   a TPublished member (see there). The layout is a text resource named
//   after the class in upper case (TFORM1 for TForm1), in object/property
//   notation:
//
//     object Form1: TForm1
//       Left = 220
//       Caption = 'Form1'
//       Font.Style = []
//       OnPaint = FormPaint
//       object Button1: TButton
//         OnClick = Button1Click
//       end
//     end
//
//   Values are integers (optionally negative, $hex), 'strings' ('' is a
//   quote), identifiers (clBtnFace, False, ssVertical, DEFAULT_CHARSET) and
//   sets ([fsBold, fsItalic]). Reading creates each control by its class
//   name, sets its properties, stores it in the published field of its name
//   and binds each event to the published method of that name. Anything that
//   does not resolve — malformed text, an unknown class, property, field or
//   method, a value of the wrong kind — raises EReadError naming the culprit
//   and its line, and the form is not built: nothing it created survives.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "win32.h"

// The toolkit's widget, opaque here (see the top of this header).
class QWidget;

class TObject;
class TComponent;
class TControl;
class TWinControl;
class TCustomForm;

namespace vcl {
// The layer's own way into the classes below; defined privately.
class Access;
class WindowSink;
class MemoPane;
class MemoLines;
struct FormState;
struct ApplicationState;
struct PublishedName;
}  // namespace vcl

// ---- Strings ------------------------------------------------------------------

// An 8-bit string (UTF-8 on this system), as the program's log lines are.
class AnsiString : public std::string {
  public:
    using std::string::string;
    AnsiString() = default;
    AnsiString(const std::string& s) : std::string(s) {}
    AnsiString(std::string&& s) : std::string(std::move(s)) {}

    int Length() const { return static_cast<int>(size()); }

    // Formats as printf does and keeps the result; returns *this.
    AnsiString& sprintf(const char* Format, ...) __attribute__((format(printf, 2, 3)));
};

// The decimal text of Value ("%i").
AnsiString IntToStr(int Value);

// ---- Exceptions ---------------------------------------------------------------

class Exception : public std::exception {
  public:
    explicit Exception(const AnsiString& Msg) : Message(Msg) {}
    const char* what() const noexcept override { return Message.c_str(); }

    AnsiString Message;
};

// A layout that cannot be read, or a resource that is missing.
class EReadError : public Exception {
  public:
    using Exception::Exception;
};

// ---- Properties ---------------------------------------------------------------
// A member that reads and writes through its owner's getter and setter, so
// that `Shape1->Brush->Color = clRed;` reads as it does in the original.

template <class Owner, class T, T (Owner::*Get)() const, void (Owner::*Set)(T)>
class TProperty {
  public:
    explicit TProperty(Owner* owner) : owner_(owner) {}
    TProperty(const TProperty&) = delete;

    operator T() const { return (owner_->*Get)(); }
    T operator->() const requires std::is_pointer_v<T> { return (owner_->*Get)(); }
    TProperty& operator=(T value) {
        (owner_->*Set)(std::move(value));
        return *this;
    }
    // A property assigned to itself sets its value again, as any assignment
    // does: the setter may do more than store it.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
    TProperty& operator=(const TProperty& other) { return *this = static_cast<T>(other); }

  private:
    Owner* const owner_;
};

template <class Owner, class T, T (Owner::*Get)() const>
class TReadOnlyProperty {
  public:
    explicit TReadOnlyProperty(const Owner* owner) : owner_(owner) {}
    TReadOnlyProperty(const TReadOnlyProperty&) = delete;
    TReadOnlyProperty& operator=(const TReadOnlyProperty&) = delete;

    operator T() const { return (owner_->*Get)(); }
    T operator->() const requires std::is_pointer_v<T> { return (owner_->*Get)(); }

  private:
    const Owner* const owner_;
};

// `Strings[i]`, `Components[i]`.
template <class Owner, class T, T (Owner::*Get)(int) const>
class TIndexedProperty {
  public:
    explicit TIndexedProperty(const Owner* owner) : owner_(owner) {}
    TIndexedProperty(const TIndexedProperty&) = delete;
    TIndexedProperty& operator=(const TIndexedProperty&) = delete;

    T operator[](int index) const { return (owner_->*Get)(index); }

  private:
    const Owner* const owner_;
};

// ---- Events -------------------------------------------------------------------

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---- Colours ------------------------------------------------------------------
// 0x00BBGGRR; values with the top byte 0xFF are the system's colours.

enum TColor : std::int32_t { clMin = INT32_MIN, clMax = INT32_MAX };

inline constexpr TColor clBlack = TColor(0x000000);
inline constexpr TColor clMaroon = TColor(0x000080);
inline constexpr TColor clGreen = TColor(0x008000);
inline constexpr TColor clOlive = TColor(0x008080);
inline constexpr TColor clNavy = TColor(0x800000);
inline constexpr TColor clPurple = TColor(0x800080);
inline constexpr TColor clTeal = TColor(0x808000);
inline constexpr TColor clGray = TColor(0x808080);
inline constexpr TColor clSilver = TColor(0xC0C0C0);
inline constexpr TColor clRed = TColor(0x0000FF);
inline constexpr TColor clLime = TColor(0x00FF00);
inline constexpr TColor clYellow = TColor(0x00FFFF);
inline constexpr TColor clBlue = TColor(0xFF0000);
inline constexpr TColor clFuchsia = TColor(0xFF00FF);
inline constexpr TColor clAqua = TColor(0xFFFF00);
inline constexpr TColor clWhite = TColor(0xFFFFFF);

inline constexpr TColor clScrollBar = TColor(std::int32_t(0xFF000000u));
inline constexpr TColor clBackground = TColor(std::int32_t(0xFF000001u));
inline constexpr TColor clWindow = TColor(std::int32_t(0xFF000005u));
inline constexpr TColor clWindowText = TColor(std::int32_t(0xFF000008u));
inline constexpr TColor clHighlight = TColor(std::int32_t(0xFF00000Du));
inline constexpr TColor clHighlightText = TColor(std::int32_t(0xFF00000Eu));
inline constexpr TColor clBtnFace = TColor(std::int32_t(0xFF00000Fu));
inline constexpr TColor clBtnShadow = TColor(std::int32_t(0xFF000010u));
inline constexpr TColor clGrayText = TColor(std::int32_t(0xFF000011u));
inline constexpr TColor clBtnText = TColor(std::int32_t(0xFF000012u));
inline constexpr TColor clBtnHighlight = TColor(std::int32_t(0xFF000014u));

// ---- TObject, TPersistent, TComponent -----------------------------------------

class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject();

    // The name of the object's class as declared ("TButton", "TForm1").
    AnsiString ClassName() const;
};

class TPersistent : public TObject {};

enum TOperation { opInsert, opRemove };

// Owns its components: they go when it goes. A component that is freed on
// its own leaves its owner's list.
class TComponent : public TPersistent {
    AnsiString GetName() const { return name_; }
    TComponent* GetOwner() const { return owner_; }
    int GetComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* GetComponent(int Index) const;

  protected:
    virtual void SetName(AnsiString NewName);

  public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    // Unique among the owner's components (case-insensitive, as names are);
    // an identifier or empty.
    TProperty<TComponent, AnsiString, &TComponent::GetName, &TComponent::SetName> Name{this};
    TReadOnlyProperty<TComponent, TComponent*, &TComponent::GetOwner> Owner{this};
    TReadOnlyProperty<TComponent, int, &TComponent::GetComponentCount> ComponentCount{this};
    TIndexedProperty<TComponent, TComponent*, &TComponent::GetComponent> Components{this};

    // The owned component of that name, or null.
    TComponent* FindComponent(const AnsiString& AName) const;

  protected:
    // Told when a component joins or leaves this one's list. ~TComponent
    // frees what is left with only its own (empty) Notification; an owner
    // that overrides it empties its list in its own destructor first.
    // cppcheck-suppress virtualCallInConstructor
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    // Frees the owned components, the newest first.
    void DestroyComponents();
    // Marks this component and the ones it owns as going: from here on they
    // run no more event handlers.
    void Destroying();

  private:
    TComponent* owner_ = nullptr;
    AnsiString name_;
    std::vector<TComponent*> components_;
    bool destroying_ = false;

    friend class vcl::Access;
};

// ---- Strings lists ------------------------------------------------------------

class TStrings : public TPersistent {
  protected:
    virtual int GetCount() const = 0;
    virtual AnsiString Get(int Index) const = 0;

  public:
    // Appends S as one line; the index it got, or -1 when it was not added.
    virtual int Add(const AnsiString& S) = 0;

    TReadOnlyProperty<TStrings, int, &TStrings::GetCount> Count{this};
    // Index 0 … Count-1; anything else raises Exception.
    TIndexedProperty<TStrings, AnsiString, &TStrings::Get> Strings{this};
    AnsiString operator[](int Index) const { return Get(Index); }
};

// ---- Controls -----------------------------------------------------------------

// A control on the screen. Left, Top, Width, Height are pixels in the
// parent's client area (96 per inch; scaled on high-density screens).
class TControl : public TComponent {
  protected:
    virtual int GetLeft() const;
    virtual int GetTop() const;
    virtual int GetWidth() const;
    virtual int GetHeight() const;
    virtual void SetLeft(int Value);
    virtual void SetTop(int Value);
    virtual void SetWidth(int Value);
    virtual void SetHeight(int Value);
    virtual bool GetVisible() const;
    virtual void SetVisible(bool Value);
    bool GetEnabled() const;
    void SetEnabled(bool Value);
    TWinControl* GetParent() const { return parent_; }
    void SetParent(TWinControl* AParent);
    AnsiString GetHint() const { return hint_; }
    void SetHint(AnsiString Value);
    AnsiString GetAccessibleName() const;
    void SetAccessibleName(AnsiString Value);

  public:
    ~TControl() override;

    TProperty<TControl, int, &TControl::GetLeft, &TControl::SetLeft> Left{this};
    TProperty<TControl, int, &TControl::GetTop, &TControl::SetTop> Top{this};
    TProperty<TControl, int, &TControl::GetWidth, &TControl::SetWidth> Width{this};
    TProperty<TControl, int, &TControl::GetHeight, &TControl::SetHeight> Height{this};
    TProperty<TControl, bool, &TControl::GetVisible, &TControl::SetVisible> Visible{this};
    TProperty<TControl, bool, &TControl::GetEnabled, &TControl::SetEnabled> Enabled{this};
    TProperty<TControl, TWinControl*, &TControl::GetParent, &TControl::SetParent> Parent{this};
    // Words about the control: its tooltip, and what assistive technology
    // says of it after its name.
    TProperty<TControl, AnsiString, &TControl::GetHint, &TControl::SetHint> Hint{this};
    // This layer's own: the name a screen reader says for a control that
    // has no caption to be announced by (by default its Name, which stays
    // the toolkit's object name for tests and tools either way).
    TProperty<TControl, AnsiString, &TControl::GetAccessibleName, &TControl::SetAccessibleName>
        AccessibleName{this};

    virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  protected:
    // Takes ownership of the control's widget.
    TControl(TComponent* AOwner, QWidget* Widget);
    void SetName(AnsiString NewName) override;
    // Whether assistive technology announces the control by its Name; a
    // control with a caption of its own says no.
    virtual bool NameIsAccessible() const;
    // Hands the words about the control (its Hint) to the toolkit, as its
    // tooltip and its description; called when the Hint changes.
    virtual void Describe();

  private:
    QWidget* widget_;
    TWinControl* parent_ = nullptr;
    bool visible_ = true;
    AnsiString hint_;
    bool accessibleNameSet_ = false;

    friend class vcl::Access;
};

// A control drawn by the layer itself; it takes no focus and has no Handle.
class TGraphicControl : public TControl {
  protected:
    using TControl::TControl;
};

// A control with a window of its own: a Handle that PostMessageA reaches from
// any thread, a place in its parent's tab order, and child controls.
class TWinControl : public TControl {
    HWND GetHandle() const { return handle_; }
    int GetTabOrder() const { return tabOrder_; }
    void SetTabOrder(int Value);
    bool GetTabStop() const;
    void SetTabStop(bool Value);

  public:
    ~TWinControl() override;

    // Safe from any thread. Registered for the control's whole life; once it
    // is destroyed, PostMessageA to the value fails.
    TReadOnlyProperty<TWinControl, HWND, &TWinControl::GetHandle> Handle{this};
    // The position in the parent's tab order (0 first).
    TProperty<TWinControl, int, &TWinControl::GetTabOrder, &TWinControl::SetTabOrder> TabOrder{
        this};
    TProperty<TWinControl, bool, &TWinControl::GetTabStop, &TWinControl::SetTabStop> TabStop{this};

    bool Focused() const;
    void SetFocus();

  protected:
    TWinControl(TComponent* AOwner, QWidget* Widget);

    // A WM_PAINT posted to the Handle, on the UI thread: repaints.
    virtual void PaintMessage();
    // Unregisters the Handle; safe to call again.
    void DestroyHandle();

  private:
    void ApplyTabOrder();

    std::unique_ptr<vcl::WindowSink> sink_;
    HWND handle_ = nullptr;
    bool registered_ = false;
    int tabOrder_ = -1;
    std::vector<TControl*> controls_;  // children, in the order they joined

    friend class TControl;  // joins and leaves its parent's controls
    friend class vcl::Access;
};

class TScrollingWinControl : public TWinControl {
  protected:
    using TWinControl::TWinControl;
};

// ---- Forms --------------------------------------------------------------------

// A top-level window. Left, Top, Width, Height are its outer frame on the
// screen (where a window manager draws a frame; without one the client area
// takes the whole size).
class TCustomForm : public TScrollingWinControl {
    AnsiString GetCaption() const;
    void SetCaption(AnsiString Value);
    TColor GetColor() const;
    void SetColor(TColor Value);

  public:
    explicit TCustomForm(TComponent* AOwner);
    ~TCustomForm() override;

    TProperty<TCustomForm, AnsiString, &TCustomForm::GetCaption, &TCustomForm::SetCaption> Caption{
        this};
    TProperty<TCustomForm, TColor, &TCustomForm::GetColor, &TCustomForm::SetColor> Color{this};

    // Runs on every paint of the form: those the system asks for and every
    // WM_PAINT posted to its Handle.
    TNotifyEvent OnPaint;

    void Show();
    void Hide();
    // Closes the form; closing the main form ends Application->Run.
    void Close();

    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

  protected:
    int GetLeft() const override;
    int GetTop() const override;
    int GetWidth() const override;
    int GetHeight() const override;
    bool GetVisible() const override;
    void SetVisible(bool Value) override;
    void PaintMessage() override;
    bool NameIsAccessible() const override;

  private:
    std::unique_ptr<vcl::FormState> state_;

    friend class vcl::Access;
};

class TForm : public TCustomForm {
  public:
    explicit TForm(TComponent* AOwner);
};

// ---- Publishing a form's fields and methods -----------------------------------
//
// A form class lists, in a TPublished member, every field and method that its
// layout may name. Constructing that member reads the layout: it must be
// declared after the published fields (so that they exist when it fills
// them), and its construction is the moment the form gets its controls:
//
//   class TForm1 : public TForm {
//   public:
//       TButton* Button1 = nullptr;
//       void Button1Click(TObject* Sender);
//   private:
//       TPublished<TForm1> Published{this, {{"Button1", &TForm1::Button1},
//                                           {"Button1Click", &TForm1::Button1Click}}};
//   public:
//       explicit TForm1(TComponent* Owner) : TForm(Owner) {}
//   };
//
// Why a member and not the base form's constructor: while TForm is being
// built, TForm1's fields do not exist yet, and writing them from there would
// be undefined behaviour. The member runs once the base form and the fields
// before it are complete, so it stores into real fields and binds to a
// complete TForm1.

namespace vcl {
// One published name, with what the reader may do with it.
struct PublishedName {
    std::string Name;
    // Fields: the field's class, whether an object fits it, and how to store it.
    const std::type_info* FieldType = nullptr;
    std::function<bool(TComponent*)> Fits;
    std::function<void(TComponent*)> Store;
    // Methods: the handler, bound to the form.
    TNotifyEvent Handler;
};

// Reads the layout for Form — Text, or the resource named after FormClass —
// and binds it to the published names. Raises EReadError.
void ReadFormLayout(TCustomForm* Form, const std::type_info& FormClass,
                    const std::vector<PublishedName>& Names, const AnsiString* Text);

// The declared name of a class ("TForm1").
AnsiString TypeName(const std::type_info& Type);
}  // namespace vcl

template <class Form>
class TPublishedEntry {
  public:
    // A published field that holds a component.
    template <class T>
    TPublishedEntry(const char* Name, T* Form::*Field) : name_(Name) {
        static_assert(std::is_base_of_v<TComponent, T>, "a published field holds a component");
        fieldType_ = &typeid(T);
        fits_ = [](TComponent* c) { return dynamic_cast<T*>(c) != nullptr; };
        store_ = [Field](Form* self, TComponent* c) { self->*Field = dynamic_cast<T*>(c); };
    }
    // A published method: an event handler.
    TPublishedEntry(const char* Name, void (Form::*Method)(TObject*))
        : name_(Name), method_(Method) {}

  private:
    template <class>
    friend class TPublished;

    const char* name_;
    const std::type_info* fieldType_ = nullptr;
    std::function<bool(TComponent*)> fits_;
    std::function<void(Form*, TComponent*)> store_;
    void (Form::*method_)(TObject*) = nullptr;
};

template <class Form>
class TPublished {
  public:
    // Reads the layout resource named after Form.
    TPublished(Form* Self, const std::vector<TPublishedEntry<Form>>& Entries) {
        Read(Self, Entries, nullptr);
    }
    // Reads the given layout text instead of the resource.
    TPublished(Form* Self, const std::vector<TPublishedEntry<Form>>& Entries,
               const AnsiString& Layout) {
        Read(Self, Entries, &Layout);
    }
    TPublished(const TPublished&) = delete;
    TPublished& operator=(const TPublished&) = delete;
    // From here on the form is being torn down: bound handlers do nothing.
    ~TPublished() { *alive_ = false; }

  private:
    void Read(Form* self, const std::vector<TPublishedEntry<Form>>& entries,
              const AnsiString* text) {
        static_assert(std::is_base_of_v<TCustomForm, Form>, "only a form publishes a layout");
        std::vector<vcl::PublishedName> names;
        names.reserve(entries.size());
        for (const TPublishedEntry<Form>& entry : entries) {
            vcl::PublishedName name;
            name.Name = entry.name_;
            if (entry.method_ != nullptr) {
                name.Handler = [alive = alive_, self, method = entry.method_](TObject* sender) {
                    if (*alive) (self->*method)(sender);
                };
            } else {
                name.FieldType = entry.fieldType_;
                name.Fits = entry.fits_;
                name.Store = [self, store = entry.store_](TComponent* c) { store(self, c); };
            }
            names.push_back(std::move(name));
        }
        vcl::ReadFormLayout(self, typeid(Form), names, text);
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- Buttons ------------------------------------------------------------------

class TButton : public TWinControl {
    AnsiString GetCaption() const;
    void SetCaption(AnsiString Value);

  public:
    explicit TButton(TComponent* AOwner);

    TProperty<TButton, AnsiString, &TButton::GetCaption, &TButton::SetCaption> Caption{this};
    TNotifyEvent OnClick;

    // What a press does: runs OnClick.
    virtual void Click();

  protected:
    TButton(TComponent* AOwner, QWidget* Widget);
    bool NameIsAccessible() const override;
};

class TBitBtn : public TButton {
  public:
    explicit TBitBtn(TComponent* AOwner);
};

// ---- Memo ---------------------------------------------------------------------

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// An editable text pane that wraps long lines.
//
// Lines->Add may be called from any thread. From the UI thread it appends at
// once. From another thread it returns only once the UI thread has appended
// the line, as a sent message does; when the application's message loop has
// ended (or is ending: the main form has closed), or the memo is destroyed,
// it returns at once (-1) and touches nothing, and a caller already waiting
// is let go then. Count and Strings are for the UI thread.
class TMemo : public TWinControl {
    TStrings* GetLines() const;
    TScrollStyle GetScrollBars() const { return scrollBars_; }
    void SetScrollBars(TScrollStyle Value);
    bool GetWordWrap() const { return wordWrap_; }
    void SetWordWrap(bool Value);
    bool GetReadOnly() const;
    void SetReadOnly(bool Value);

  public:
    explicit TMemo(TComponent* AOwner);
    ~TMemo() override;

    TReadOnlyProperty<TMemo, TStrings*, &TMemo::GetLines> Lines{this};
    TProperty<TMemo, TScrollStyle, &TMemo::GetScrollBars, &TMemo::SetScrollBars> ScrollBars{this};
    TProperty<TMemo, bool, &TMemo::GetWordWrap, &TMemo::SetWordWrap> WordWrap{this};
    TProperty<TMemo, bool, &TMemo::GetReadOnly, &TMemo::SetReadOnly> ReadOnly{this};

  private:
    TMemo(TComponent* AOwner, vcl::MemoPane* Pane);

    vcl::MemoPane* pane_;
    std::unique_ptr<vcl::MemoLines> lines_;
    TScrollStyle scrollBars_ = ssNone;
    bool wordWrap_ = true;
};

// ---- Shapes -------------------------------------------------------------------

class TBrush : public TPersistent {
    TColor GetColor() const { return color_; }
    void SetColor(TColor Value);

  public:
    TProperty<TBrush, TColor, &TBrush::GetColor, &TBrush::SetColor> Color{this};
    // Runs when the brush changes.
    TNotifyEvent OnChange;

  private:
    TColor color_ = clWhite;
};

class TPen : public TPersistent {
    TColor GetColor() const { return color_; }
    void SetColor(TColor Value);
    int GetWidth() const { return width_; }
    void SetWidth(int Value);

  public:
    TProperty<TPen, TColor, &TPen::GetColor, &TPen::SetColor> Color{this};
    TProperty<TPen, int, &TPen::GetWidth, &TPen::SetWidth> Width{this};
    TNotifyEvent OnChange;

  private:
    TColor color_ = clBlack;
    int width_ = 1;
};

// A rectangle outlined with Pen (thin, black) and filled with Brush (white
// until set); it redraws whenever either changes. It tells its fill colour
// in words, then its Hint ("red, …"): as its tooltip, which changes with
// them while it shows and which F1 shows below the shape (it takes no
// focus), and after its accessible name ("lamp, red, …"), which a screen
// reader reads when asked. The words are made once the event handler that
// changed the colour or the Hint returns, from both.
class TShape : public TGraphicControl {
    TBrush* GetBrush() const { return brush_.get(); }
    TPen* GetPen() const { return pen_.get(); }

  public:
    explicit TShape(TComponent* AOwner);
    ~TShape() override;

    TReadOnlyProperty<TShape, TBrush*, &TShape::GetBrush> Brush{this};
    TReadOnlyProperty<TShape, TPen*, &TShape::GetPen> Pen{this};

  protected:
    // The Hint is part of the shape's words.
    void Describe() override;

  private:
    std::unique_ptr<TBrush> brush_;
    std::unique_ptr<TPen> pen_;
};

// ---- The application ----------------------------------------------------------

class TApplication : public TComponent {
    TCustomForm* GetMainForm() const;
    bool GetTerminated() const;
    AnsiString GetTitle() const;
    void SetTitle(AnsiString Value);

  public:
    explicit TApplication(TComponent* AOwner);
    ~TApplication() override;

    // Brings up the toolkit (or adopts the one a test has already brought
    // up) on the calling thread, which becomes the UI thread. The icon is the
    // resource MAINICON when the program has one. Safe to call again.
    // A program that carries the resources VERSION (its name and version,
    // one line) and HELP (its usage) follows the terminal's conventions
    // here, before the toolkit needs a display: --help and --version print
    // them and end the process with 0; an argument that the toolkit does not
    // take ends it with one line on stderr and exit code 2, no window opened.
    void Initialize();

    // Creates a form owned by the application and stores it in *Reference;
    // the first form created becomes the main form.
    template <class FormClass>
    void CreateForm(FormClass** Reference) {
        static_assert(std::is_base_of_v<TCustomForm, FormClass>, "CreateForm makes forms");
        BeforeCreateForm();
        FormClass* form = new FormClass(this);
        *Reference = form;
        AfterCreateForm(form);
    }

    // Shows the main form and runs the message loop until it closes.
    void Run();
    // Ends the message loop.
    void Terminate();
    // Runs what is waiting in the message queue, then returns.
    void ProcessMessages();

    // Shows the exception's message in a modal box; without a toolkit (before
    // Initialize), on the standard error stream.
    void ShowException(Exception* E);
    // Shows the exception being handled (inside a catch block).
    void HandleException(TObject* Sender);

    TReadOnlyProperty<TApplication, TCustomForm*, &TApplication::GetMainForm> MainForm{this};
    TReadOnlyProperty<TApplication, bool, &TApplication::GetTerminated> Terminated{this};
    TProperty<TApplication, AnsiString, &TApplication::GetTitle, &TApplication::SetTitle> Title{
        this};

    // Layer extension: where ShowException puts the message, in place of the
    // modal box (for tests). Returns the one it replaces; an empty one
    // restores the box.
    using TExceptionDisplay = std::function<void(const AnsiString& Message)>;
    TExceptionDisplay SetExceptionDisplay(TExceptionDisplay Display);

  protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

  private:
    void BeforeCreateForm();
    void AfterCreateForm(TCustomForm* Form);

    std::unique_ptr<vcl::ApplicationState> state_;

    friend class vcl::Access;
};

// The program's application object; it exists before WinMain runs.
extern TApplication* Application;
