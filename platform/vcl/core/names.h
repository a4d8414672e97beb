// Private to the vcl layer: names as the framework compares them. Component,
// class, property and colour names are case-insensitive ASCII, as in the
// original; this is the one place that says so.
#pragma once

#include <string>
#include <string_view>

namespace vcl {

// Whether a and b are the same name, ignoring ASCII case.
bool SameText(std::string_view a, std::string_view b);

// Orders names ignoring ASCII case (for maps keyed by name).
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
};

// A letter or '_', then letters, digits and '_'.
bool IsIdentifier(std::string_view text);

}  // namespace vcl
