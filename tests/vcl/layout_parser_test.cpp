// The layout parser on its own: text to a tree of objects and properties,
// with no toolkit and no application (plain GoogleTest). What the tree
// becomes on a form is tst_layout's part.
#include "layout_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcl.h"

using vcl::LayoutObject;
using vcl::LayoutValue;
using vcl::ParseLayout;

namespace {

// Every kind of value, nesting, case-insensitive keywords and line numbers.
TEST(LayoutParser, ReadsEveryKindOfValueIntoTheTree) {
    // Each literal is one line of the layout, so the line numbers checked below count from the
    // OBJECT line as 1, and a line added here shifts them. The second argument names the source
    // for error messages.
    const LayoutObject root = ParseLayout(
        "OBJECT Form1: TForm1\n"
        "  Left = -220\n"
        "  Color = $FF00000F\n"
        "  Caption = 'it''s '#39'q'#39 +\n"
        "    ' more'\n"
        "  Font.Style = [fsBold, fsItalic]\n"
        "  Visible = True\n"
        "  object Button1: TButton\n"
        "    Caption = ''\n"
        "  End\n"
        "end\n",
        "test");
    EXPECT_EQ(root.name, "Form1");
    EXPECT_EQ(root.className, "TForm1");
    EXPECT_EQ(root.line, 1);
    // This assertion ends the test on failure, since the code below indexes up to properties[4].
    // The caption joined over two lines counts once.
    ASSERT_EQ(root.properties.size(), 5u);

    const auto& left = root.properties[0];
    EXPECT_EQ(left.name, "Left");
    EXPECT_EQ(left.line, 2);
    EXPECT_EQ(left.value.kind, LayoutValue::Kind::Integer);
    EXPECT_EQ(left.value.integer, -220);

    // Hexadecimal numbers are 32-bit patterns: this one a system colour.
    EXPECT_EQ(root.properties[1].value.integer, static_cast<std::int32_t>(0xFF00000Fu));

    const auto& caption = root.properties[2];
    EXPECT_EQ(caption.value.kind, LayoutValue::Kind::String);
    // Traced: 'it''s ' gives it's and a space, #39 a quote, 'q' the letter, #39 another quote, and
    // the + carries on with ' more' from the next line.
    EXPECT_EQ(caption.value.text, "it's 'q' more");

    const auto& style = root.properties[3];
    EXPECT_EQ(style.name, "Font.Style");
    EXPECT_EQ(style.value.kind, LayoutValue::Kind::Set);
    EXPECT_EQ(style.value.items, (std::vector<std::string>{"fsBold", "fsItalic"}));
    EXPECT_EQ(style.line, 6);

    // The parser does not turn True into a boolean; it stays a word, spelled as in the text.
    EXPECT_EQ(root.properties[4].value.kind, LayoutValue::Kind::Identifier);
    EXPECT_EQ(root.properties[4].value.text, "True");

    ASSERT_EQ(root.children.size(), 1u);
    const LayoutObject& button = root.children[0];
    EXPECT_EQ(button.name, "Button1");
    EXPECT_EQ(button.line, 8);
    ASSERT_EQ(button.properties.size(), 1u);
    // The kind is checked as well, because empty text alone would not tell '' from a value that
    // was never filled in.
    EXPECT_EQ(button.properties[0].value.kind, LayoutValue::Kind::String);
    EXPECT_EQ(button.properties[0].value.text, "");
}

struct Malformed {
    const char* what;
    // Borrowed, not copied: the characters must outlive the case.
    const char* text;
    std::vector<std::string> expected;  // parts of the message
};

// Every refusal names the source and the line, and says what is wrong.
TEST(LayoutParser, RefusesMalformedTextNamingTheLine) {
    // 300 objects are opened and none closed, so the limit of 256 levels has to be reported before
    // the missing 'end' is. The string needs a name, because its case below keeps just the pointer
    // from c_str().
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "object A" + std::to_string(i) + ": TButton\n";
        return text;
    }();
    const std::vector<Malformed> cases = {
        {"empty text", "", {"src, line 1: ", "empty"}},
        {"no '='", "object F: T\n  Left 220\nend\n", {"line 2", "expected '=' after Left"}},
        {"a value missing", "object F: T\n  Left =", {"line 2", "Left needs a value"}},
        {"a sign without a number",
         "object F: T\n  Left = -x\nend\n",
         {"line 2", "expected a number after the sign"}},
        {"hex without digits", "object F: T\n  Left = $\nend\n", {"'$' without hexadecimal"}},
        {"malformed number", "object F: T\n  Left = 12ab\nend\n", {"malformed number '12a'"}},
        {"too large a number", "object F: T\n  Left = 1234567890123456789\nend\n", {"too large"}},
        {"unterminated string",
         "object F: T\n  Caption = 'abc\nend\n",
         {"line 2", "unterminated string"}},
        {"character code too large",
         "object F: T\n  Caption = #256\nend\n",
         {"character code #256 is too large"}},
        {"a string joined to a number",
         "object F: T\n  Caption = 'a' + 1\nend\n",
         {"expected a string after '+'"}},
        {"a set without commas",
         "object F: T\n  Font.Style = [a b]\nend\n",
         {"expected ',' after a"}},
        {"binary data", "object F: T\n  Data = {00}\nend\n", {"binary data are not supported"}},
        {"inherited objects", "inherited F: T\nend\n", {"'inherited' objects are not supported"}},
        {"truncated inside an object",
         "object F: T\n  object B: TButton\n    Left = 1\n",
         {"line 3", "ends inside B (line 2)", "'end' is missing"}},
        {"text after the end",
         "object F: T\nend\nobject G: T\nend\n",
         {"line 3", "after the end of F"}},
        {"nesting without end", deep.c_str(), {"nested more than 256 levels deep"}},
    };
    for (const Malformed& c : cases) {
        try {
            ParseLayout(c.text, "src");
            // This records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const EReadError& e) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix check.
            EXPECT_EQ(e.Message.rfind("src, line ", 0), 0u) << c.what << ": " << e.Message;
            for (const std::string& part : c.expected) {
                EXPECT_NE(e.Message.find(part), std::string::npos)
                    << c.what << ": " << e.Message << " lacks: " << part;
            }
        }
    }
}

}  // namespace
