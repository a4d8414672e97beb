// TObject, TComponent, AnsiString: the framework's ground floor. No toolkit
// here: this part uses only the standard library and names.h.
#include <cxxabi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "names.h"
#include "vcl.h"

using vcl::IsIdentifier;
using vcl::SameText;

// ---- AnsiString ---------------------------------------------------------------

AnsiString& AnsiString::sprintf(const char* Format, ...) {
    va_list args;
    va_start(args, Format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, Format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        clear();
        return *this;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), Format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(length));
    assign(std::move(text));
    return *this;
}

AnsiString IntToStr(int Value) {
    return AnsiString().sprintf("%i", Value);
}

// ---- Class names --------------------------------------------------------------

AnsiString vcl::TypeName(const std::type_info& Type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(Type.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : Type.name();
    // The class's own name, without the namespaces around it.
    const std::size_t scope = name.rfind("::");
    if (scope != std::string::npos && name.find('<') == std::string::npos) {
        name.erase(0, scope + 2);
    }
    return name;
}

TObject::~TObject() = default;

AnsiString TObject::ClassName() const {
    return vcl::TypeName(typeid(*this));
}

// ---- TComponent ---------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
    if (owner_ != nullptr) {
        owner_->components_.push_back(this);
        owner_->Notification(this, opInsert);
    }
}

TComponent::~TComponent() {
    destroying_ = true;
    DestroyComponents();
    if (owner_ != nullptr) {
        auto& siblings = owner_->components_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        owner_->Notification(this, opRemove);
    }
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::Destroying() {
    if (destroying_) return;
    destroying_ = true;
    for (TComponent* component : components_) component->Destroying();
}

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* component = components_.back();
        components_.pop_back();
        component->owner_ = nullptr;
        Notification(component, opRemove);
        delete component;
    }
}

TComponent* TComponent::GetComponent(int Index) const {
    if (Index < 0 || Index >= static_cast<int>(components_.size())) {
        throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
    }
    return components_[static_cast<std::size_t>(Index)];
}

TComponent* TComponent::FindComponent(const AnsiString& AName) const {
    if (AName.empty()) return nullptr;
    for (TComponent* component : components_) {
        if (SameText(component->name_, AName)) return component;
    }
    return nullptr;
}

void TComponent::SetName(AnsiString NewName) {
    if (SameText(NewName, name_)) {
        name_ = std::move(NewName);
        return;
    }
    if (!NewName.empty() && !IsIdentifier(NewName)) {
        throw Exception("'" + NewName + "' is not a valid component name");
    }
    if (owner_ != nullptr && owner_->FindComponent(NewName) != nullptr) {
        throw Exception("A component named " + NewName + " already exists");
    }
    name_ = std::move(NewName);
}
