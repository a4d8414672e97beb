// Private to the vcl layer: the layout text, read into a tree of objects and
// properties (see vcl.h for the notation). No toolkit here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

struct LayoutValue {
    enum class Kind { Integer, String, Identifier, Set };
    Kind kind = Kind::Integer;
    std::int64_t integer = 0;
    std::string text;                // a string's text, or an identifier
    std::vector<std::string> items;  // a set's members

    // The value as the layout wrote it, for messages.
    std::string Describe() const;
};

struct LayoutProperty {
    std::string name;  // may be dotted: Font.Height
    LayoutValue value;
    int line = 0;
};

struct LayoutObject {
    std::string name;
    std::string className;
    int line = 0;
    std::vector<LayoutProperty> properties;
    std::vector<LayoutObject> children;
};

// Reads one object with everything inside it, and nothing after it. Raises
// EReadError "<source>, line <n>: <what is wrong>".
LayoutObject ParseLayout(std::string_view text, const std::string& source);

// EReadError naming the source and the line.
[[noreturn]] void LayoutError(const std::string& source, int line, const std::string& what);

}  // namespace vcl
