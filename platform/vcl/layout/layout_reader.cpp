// Builds a form from its layout: the classes a layout may create (a table:
// name, factory, whether it holds controls, properties, events), and the
// binding to the form's published names. Uses the parser's tree and the
// components through their private face (components_private.h).
#include <QFile>
#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <map>
#include <string>

#include "components_private.h"
#include "layout_parser.h"
#include "names.h"

namespace vcl {

namespace {

// A value of the wrong kind; the reader adds where it stands.
struct WrongValue {
    // Set puts this after "needs" and before ", not <value>", so it has to read as a noun phrase.
    std::string needed;  // "an integer", "True or False", …
};

// ---- Values -------------------------------------------------------------------

int AsInteger(const LayoutValue& v) {
    if (v.kind != LayoutValue::Kind::Integer) throw WrongValue{"an integer"};
    // The parser keeps 64 bits but the properties take an int: 2147483648 is refused here, so the
    // cast below cannot change a value.
    if (v.integer < INT_MIN || v.integer > INT_MAX) throw WrongValue{"an integer in 32 bits"};
    return static_cast<int>(v.integer);
}

int AsNonNegative(const LayoutValue& v) {
    const int value = AsInteger(v);
    // AsInteger has run first, so a string or an oversized number is reported as that, and this
    // message is left for a plain negative number.
    if (value < 0) throw WrongValue{"an integer of 0 or more"};
    return value;
}

// Positions and sizes as the toolkit holds them (kMaxExtent); the text is
// refused rather than clamped, so a mistake in it is seen.
int AsPosition(const LayoutValue& v) {
    const int value = AsInteger(v);
    if (value < -kMaxExtent || value > kMaxExtent) {
        // The numbers in the message are those of kMaxExtent written out, so the two have to
        // change together. Both ends are accepted.
        throw WrongValue{"a position from -16777215 to 16777215"};
    }
    return value;
}

int AsExtent(const LayoutValue& v) {
    const int value = AsInteger(v);
    // Zero is a valid size; a negative one is refused, though AsPosition would take it.
    if (value < 0 || value > kMaxExtent) throw WrongValue{"a size of 0 or more, up to 16777215"};
    return value;
}

AnsiString AsString(const LayoutValue& v) {
    if (v.kind != LayoutValue::Kind::String) throw WrongValue{"a string"};
    return v.text;
}

// Accepts identifiers and nothing else: the number 1 or a quoted 'True' has another kind and
// reaches the throw.
bool AsBoolean(const LayoutValue& v) {
    if (v.kind == LayoutValue::Kind::Identifier) {
        if (SameText(v.text, "True")) return true;
        if (SameText(v.text, "False")) return false;
    }
    throw WrongValue{"True or False"};
}

TColor AsColor(const LayoutValue& v) {
    TColor color = clBlack;
    if (v.kind == LayoutValue::Kind::Identifier && ColorFromName(v.text, &color)) return color;
    // The same 32 bits may be written signed or unsigned: 4278190085 and -16777211 both end as
    // -16777211 after the two casts. Numbers outside both ranges fall through to the error, as
    // does an identifier that ColorFromName does not know.
    if (v.kind == LayoutValue::Kind::Integer && v.integer >= INT32_MIN &&
        v.integer <= static_cast<std::int64_t>(UINT32_MAX)) {
        return static_cast<TColor>(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(v.integer)));
    }
    throw WrongValue{"a colour (clRed, clBtnFace, … or a number)"};
}

// One of the names given, as its index.
int AsEnum(const LayoutValue& v, std::initializer_list<const char*> names, const char* needed) {
    if (v.kind == LayoutValue::Kind::Identifier) {
        int index = 0;
        // The result is the name's place in the list, so a caller that casts it must give the
        // names in the order of the values: "ssVertical" in the ScrollBars list gives 2.
        for (const char* name : names) {
            if (SameText(v.text, name)) return index;
            ++index;
        }
    }
    throw WrongValue{needed};
}

// ---- Classes ------------------------------------------------------------------

using Setter = std::function<void(TComponent*, const LayoutValue&)>;
using EventSetter = std::function<void(TComponent*, TNotifyEvent)>;

// One row of the class table. A row holds just what its class adds; the rest is reached through
// base. Rows without a create function (control, winControl, form) are there to be inherited from
// or, for the form, to be passed to Set directly.
struct ClassDef {
    const ClassDef* base = nullptr;
    TComponent* (*create)(TComponent* owner) = nullptr;
    // Whether objects inside this one's in the layout become its controls.
    bool holdsControls = false;
    std::map<std::string, Setter, CaseInsensitiveLess> properties;
    std::map<std::string, EventSetter, CaseInsensitiveLess> events;

    // Looks in the class's own row first, then up the bases, so a derived row may replace an
    // inherited setter. "Left" on a TBitBtn is searched in bitBtn, button and winControl before
    // control supplies it. The pointer goes into the map, so it lasts as long as the row does.
    const Setter* FindProperty(const std::string& name) const {
        for (const ClassDef* c = this; c != nullptr; c = c->base) {
            if (auto it = c->properties.find(name); it != c->properties.end()) return &it->second;
        }
        return nullptr;
    }
    // The same walk over the events. Set asks here before it asks FindProperty, so a name present
    // in both tables would be taken as an event.
    const EventSetter* FindEvent(const std::string& name) const {
        for (const ClassDef* c = this; c != nullptr; c = c->base) {
            if (auto it = c->events.find(name); it != c->events.end()) return &it->second;
        }
        return nullptr;
    }
};

// An unchecked downcast. It holds because a setter is reached through the row whose create made
// the object, or that row's bases, so each row must describe a class that really derives from its
// base row's class.
template <class T>
T* As(TComponent* c) {
    return static_cast<T*>(c);
}

// The rows point at one another and byName points at the rows, all inside this object. A copy or a
// move would leave those pointers on the old object, so Registry keeps a single one in place.
struct Classes {
    ClassDef control, winControl, button, bitBtn, memo, shape, form;
    std::map<std::string, const ClassDef*, CaseInsensitiveLess> byName;

    Classes() {
        control.properties = {
            {"Left",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Left = AsPosition(v); }},
            {"Top",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Top = AsPosition(v); }},
            {"Width",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Width = AsExtent(v); }},
            {"Height",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Height = AsExtent(v); }},
            {"Visible",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Visible = AsBoolean(v); }},
            {"Enabled",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Enabled = AsBoolean(v); }},
            {"Hint",
             [](TComponent* c, const LayoutValue& v) { As<TControl>(c)->Hint = AsString(v); }},
            {"AccessibleName",
             [](TComponent* c, const LayoutValue& v) {
                 As<TControl>(c)->AccessibleName = AsString(v);
             }},
        };

        winControl.base = &control;
        winControl.properties = {
            {"TabOrder",
             [](TComponent* c, const LayoutValue& v) {
                 As<TWinControl>(c)->TabOrder = AsNonNegative(v);
             }},
            {"TabStop", [](TComponent* c,
                           const LayoutValue& v) { As<TWinControl>(c)->TabStop = AsBoolean(v); }},
        };

        button.base = &winControl;
        // The new component is handed back as a raw pointer with the form as its owner; until the
        // build has succeeded, Builder also keeps it in created_ to delete it on failure.
        button.create = [](TComponent* owner) -> TComponent* { return new TButton(owner); };
        button.properties = {
            {"Caption",
             [](TComponent* c, const LayoutValue& v) { As<TButton>(c)->Caption = AsString(v); }},
        };
        button.events = {
            {"OnClick",
             [](TComponent* c, TNotifyEvent e) { As<TButton>(c)->OnClick = std::move(e); }},
        };

        // Nothing is added here: Caption and OnClick come from button through base.
        bitBtn.base = &button;
        bitBtn.create = [](TComponent* owner) -> TComponent* { return new TBitBtn(owner); };

        memo.base = &winControl;
        memo.create = [](TComponent* owner) -> TComponent* { return new TMemo(owner); };
        memo.properties = {
            {"ScrollBars",
             [](TComponent* c, const LayoutValue& v) {
                 // The index is cast straight to TScrollStyle, so these names must keep that
                 // enum's order.
                 As<TMemo>(c)->ScrollBars = static_cast<TScrollStyle>(
                     AsEnum(v, {"ssNone", "ssHorizontal", "ssVertical", "ssBoth"},
                            "ssNone, ssHorizontal, ssVertical or ssBoth"));
             }},
            {"WordWrap",
             [](TComponent* c, const LayoutValue& v) { As<TMemo>(c)->WordWrap = AsBoolean(v); }},
            {"ReadOnly",
             [](TComponent* c, const LayoutValue& v) { As<TMemo>(c)->ReadOnly = AsBoolean(v); }},
        };

        // The base is control and not winControl, so TabOrder or TabStop on a shape is reported as
        // an unknown property.
        shape.base = &control;
        shape.create = [](TComponent* owner) -> TComponent* { return new TShape(owner); };
        // A dotted name is one key, matched whole; nothing splits it at the dot. Each part of
        // Brush or Pen that a layout may set therefore needs an entry of its own.
        shape.properties = {
            {"Brush.Color",
             [](TComponent* c, const LayoutValue& v) { As<TShape>(c)->Brush->Color = AsColor(v); }},
            {"Pen.Color",
             [](TComponent* c, const LayoutValue& v) { As<TShape>(c)->Pen->Color = AsColor(v); }},
            {"Pen.Width",
             [](TComponent* c, const LayoutValue& v) {
                 As<TShape>(c)->Pen->Width = AsNonNegative(v);
             }},
        };

        // The form itself: its class is the program's, its properties these.
        form.base = &control;
        // This row is missing from byName, so a layout cannot create a form inside a form; Build
        // hands it to Set for the root object.
        form.properties = {
            {"Caption", [](TComponent* c,
                           const LayoutValue& v) { As<TCustomForm>(c)->Caption = AsString(v); }},
            {"Color",
             [](TComponent* c, const LayoutValue& v) { As<TCustomForm>(c)->Color = AsColor(v); }},
            {"Font.Charset",
             [](TComponent* c, const LayoutValue& v) {
                 // The lambda may hold v by reference because ChangeFont calls it before
                 // returning. A WrongValue thrown inside it skips SetFormFont, so the form keeps
                 // its former font. For the named sets, the index (0, 1 or 2) is itself the
                 // charset number.
                 ChangeFont(c, [&v](FontSpec& font) {
                     font.Charset =
                         v.kind == LayoutValue::Kind::Integer
                             ? AsNonNegative(v)
                             : AsEnum(v, {"ANSI_CHARSET", "DEFAULT_CHARSET", "SYMBOL_CHARSET"},
                                      "a character set (DEFAULT_CHARSET, …)");
                 });
             }},
            {"Font.Color",
             [](TComponent* c, const LayoutValue& v) {
                 ChangeFont(c, [&v](FontSpec& font) { font.Color = AsColor(v); });
             }},
            {"Font.Height",
             [](TComponent* c, const LayoutValue& v) {
                 ChangeFont(c, [&v](FontSpec& font) { font.Height = AsInteger(v); });
             }},
            {"Font.Name",
             [](TComponent* c, const LayoutValue& v) {
                 ChangeFont(c, [&v](FontSpec& font) { font.Name = AsString(v); });
             }},
            {"Font.Style",
             [](TComponent* c, const LayoutValue& v) {
                 if (v.kind != LayoutValue::Kind::Set) {
                     throw WrongValue{"a set of fsBold, fsItalic, fsUnderline, fsStrikeOut"};
                 }
                 // Starts from the font as it stands, so charset, colour, height and name survive
                 // a change of style.
                 FontSpec font = FormFont(As<TCustomForm>(c));
                 // The set gives the whole style, so flags it does not list have to go off: an
                 // empty set yields a plain font.
                 font.Bold = font.Italic = font.Underline = font.StrikeOut = false;
                 for (const std::string& item : v.items) {
                     // Each member is dressed up as an identifier so that AsEnum can match it. A
                     // repeated member sets the same flag again, and an unknown one throws before
                     // any of the style is applied.
                     LayoutValue member;
                     member.kind = LayoutValue::Kind::Identifier;
                     member.text = item;
                     switch (AsEnum(member, {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"},
                                    "a set of fsBold, fsItalic, fsUnderline, fsStrikeOut")) {
                         case 0:
                             font.Bold = true;
                             break;
                         case 1:
                             font.Italic = true;
                             break;
                         case 2:
                             font.Underline = true;
                             break;
                         // This can only be index 3, as AsEnum throws for a name outside its list.
                         default:
                             font.StrikeOut = true;
                             break;
                     }
                 }
                 SetFormFont(As<TCustomForm>(c), font);
             }},
            // The original's own bookkeeping: checked, nothing to keep.
            {"OldCreateOrder", [](TComponent*, const LayoutValue& v) { (void)AsBoolean(v); }},
            // Positions are in pixels at 96 per inch; the toolkit scales them
            // for the screen.
            {"PixelsPerInch",
             [](TComponent*, const LayoutValue& v) {
                 if (AsInteger(v) != 96) throw WrongValue{"96 (layouts are made at 96 per inch)"};
             }},
            {"TextHeight", [](TComponent*, const LayoutValue& v) { (void)AsNonNegative(v); }},
        };
        form.events = {
            {"OnPaint",
             [](TComponent* c, TNotifyEvent e) { As<TCustomForm>(c)->OnPaint = std::move(e); }},
        };

        // The classes a layout may name, looked up without regard to case. Create calls the row's
        // create function without testing it, so a row entered here must have one.
        byName = {{"TButton", &button}, {"TBitBtn", &bitBtn}, {"TMemo", &memo}, {"TShape", &shape}};
    }

    // Changes one part of the form's font and applies the whole.
    template <class F>
    static void ChangeFont(TComponent* c, F&& change) {
        // Each Font line reads what the earlier ones left and writes the whole back, so
        // Font.Height followed by Font.Name keeps both, in either order.
        FontSpec font = FormFont(As<TCustomForm>(c));
        change(font);
        SetFormFont(As<TCustomForm>(c), font);
    }
};

const Classes& Registry() {
    // Built on the first call and kept until the program ends, so pointers to rows and setters
    // stay valid during a build.
    static const Classes classes;
    return classes;
}

// ---- Building -----------------------------------------------------------------

class Builder {
  public:
    Builder(TCustomForm* form, std::string formClass, const std::vector<PublishedName>& names,
            std::string source)
        : form_(form),
          formClass_(std::move(formClass)),
          names_(names),
          source_(std::move(source)) {}

    void Build(const LayoutObject& root) {
        try {
            // Checked before anything is touched, so a layout meant for another class leaves the
            // form as it was.
            if (!SameText(root.className, formClass_)) {
                Fail(root.line, "the layout is for " + root.className + ", not " + formClass_);
            }
            Rename(form_, root.name, root.line);
            for (const LayoutProperty& property : root.properties) {
                Set(form_, Registry().form, root.name + " (" + formClass_ + ")", property);
            }
            // Runs depth first, in the order of the layout. Create only queues the stores to
            // fields; the events wait in the same queue.
            for (const LayoutObject& child : root.children) Create(form_, child);
            // Everything resolved: only now do fields and events take hold.
            for (const auto& bind : binds_) bind();
        } catch (...) {
            // Newest first: a control goes before the parent it sits in.
            while (!created_.empty()) {
                // Create records a component before it goes on to that component's children, so
                // taking them from the back gives the order needed. What was set on the form
                // itself is not undone.
                delete created_.back();
                created_.pop_back();
            }
            throw;
        }
    }

  private:
    [[noreturn]] void Fail(int line, const std::string& what) const {
        LayoutError(source_, line, what);
    }

    // Fields and methods share one list, and a Handler that is not null marks a method. The flag
    // keeps a field from answering for a method of the same name; the first match is taken.
    const PublishedName* Published(const std::string& name, bool method) const {
        for (const PublishedName& published : names_) {
            if ((published.Handler != nullptr) == method && SameText(published.Name, name)) {
                return &published;
            }
        }
        return nullptr;
    }

    void Rename(TComponent* component, const std::string& name, int line) {
        // A name the component refuses arrives as an Exception without a place; it is raised again
        // with the source and the line.
        try {
            component->Name = name;
        } catch (const Exception& e) {
            Fail(line, e.Message);
        }
    }

    void Create(TWinControl* parent, const LayoutObject& object) {
        const auto& classes = Registry().byName;
        const auto found = classes.find(object.className);
        if (found == classes.end()) {
            Fail(object.line, "unknown class " + object.className + " (for " + object.name + ")");
        }
        // Looked up before the component is made, so an object without a field fails with nothing
        // of its own to undo.
        const PublishedName* field = Published(object.name, false);
        if (field == nullptr) {
            Fail(object.line, formClass_ + " has no published field " + object.name);
        }
        // The owner is the form at any depth of nesting; where the control sits is decided
        // separately, by Parent below.
        TComponent* component = found->second->create(form_);
        // Recorded at once, so that a failure in any later step, here or in a child, lets Build
        // delete it.
        created_.push_back(component);
        // The type is checked before the store is queued, because the store puts the component
        // into a field declared with a class of its own.
        if (!field->Fits(component)) {
            Fail(object.line, object.name + " is a " + object.className + ", but the field " +
                                  field->Name + " of " + formClass_ + " holds a " +
                                  TypeName(*field->FieldType));
        }
        Rename(component, object.name, object.line);
        // The cast relies on byName holding only classes whose chain of rows ends at control.
        auto* control = static_cast<TControl*>(component);
        control->Parent = parent;
        const std::string who = object.name + " (" + object.className + ")";
        for (const LayoutProperty& property : object.properties) {
            Set(component, *found->second, who, property);
        }
        binds_.push_back([store = field->Store, component] { store(component); });
        if (!object.children.empty()) {
            // A row with holdsControls set must describe a descendant of TWinControl, since the
            // cast below depends on this flag alone. The error points at the first child, where
            // the layout goes wrong.
            if (!found->second->holdsControls) {
                Fail(object.children.front().line, object.name + " cannot hold controls");
            }
            for (const LayoutObject& child : object.children) {
                Create(static_cast<TWinControl*>(component), child);
            }
        }
    }

    void Set(TComponent* component, const ClassDef& type, const std::string& who,
             const LayoutProperty& property) {
        if (const EventSetter* event = type.FindEvent(property.name)) {
            if (property.value.kind != LayoutValue::Kind::Identifier) {
                Fail(property.line, property.name + " of " + who + " needs a method name, not " +
                                        property.value.Describe());
            }
            const PublishedName* method = Published(property.value.text, true);
            if (method == nullptr) {
                Fail(property.line, formClass_ + " has no published method " + property.value.text +
                                        " (for " + property.name + " of " + who + ")");
            }
            // The setter and the handler are copied into the closure and assigned at the end of
            // Build. Until then, this event cannot call into the form while its fields are still
            // unfilled.
            binds_.push_back(
                [set = *event, component, handler = method->Handler] { set(component, handler); });
            return;
        }
        const Setter* setter = type.FindProperty(property.name);
        if (setter == nullptr) {
            Fail(property.line, "unknown property " + property.name + " of " + who);
        }
        // WrongValue comes from the As functions, says just what was needed, and has the place and
        // the offending value added here. An Exception comes from the component's own refusal and
        // keeps its message.
        try {
            (*setter)(component, property.value);
        } catch (const WrongValue& wrong) {
            Fail(property.line, property.name + " of " + who + " needs " + wrong.needed + ", not " +
                                    property.value.Describe());
        } catch (const Exception& e) {
            Fail(property.line, property.name + " of " + who + ": " + e.Message);
        }
    }

    TCustomForm* form_;
    std::string formClass_;
    // Held by reference, so the caller's list has to outlive the Builder.
    const std::vector<PublishedName>& names_;
    std::string source_;
    // Used for the clean-up after a failure only; once Build succeeds, the components stay with
    // the form that was given as their owner.
    std::vector<TComponent*> created_;
    std::vector<std::function<void()>> binds_;
};

}  // namespace

void ReadFormLayout(TCustomForm* Form, const std::type_info& FormClass,
                    const std::vector<PublishedName>& Names, const AnsiString* Text) {
    const std::string formClass = TypeName(FormClass);
    std::string source;
    std::string content;
    if (Text != nullptr) {
        // In this case the name serves only the error messages; below, it is also the path of the
        // resource.
        source = "layout of " + formClass;
        content = *Text;
    } else {
        source = formClass;
        // The resource is named by the class in capitals: TMainForm is read from ":/TMAINFORM".
        // The unsigned char parameter keeps toupper away from negative values, for which it is
        // undefined.
        std::transform(source.begin(), source.end(), source.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        QFile resource(QStringLiteral(":/") + ToQString(source));
        if (!resource.open(QIODevice::ReadOnly)) {
            throw EReadError("Resource " + source + " not found");
        }
        content = resource.readAll().toStdString();
    }
    // The text is parsed in full before Build starts, so a syntax error leaves the form untouched.
    Builder(Form, formClass, Names, source).Build(ParseLayout(content, source));
}

}  // namespace vcl
