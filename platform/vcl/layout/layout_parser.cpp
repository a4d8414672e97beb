// The layout text's parser: tokens, then objects and properties. No toolkit
// here: it uses the framework's ground floor (EReadError, names.h) only.
#include "layout_parser.h"

#include <cctype>
#include <limits>

#include "names.h"
#include "vcl.h"

namespace vcl {

void LayoutError(const std::string& source, int line, const std::string& what) {
    throw EReadError(source + ", line " + std::to_string(line) + ": " + what);
}

// The wording is for messages and does not restore the source text: $FF comes out as "the number
// 255", and a quote inside a string is not doubled again. An empty set gives "[]".
std::string LayoutValue::Describe() const {
    switch (kind) {
        case Kind::Integer:
            return "the number " + std::to_string(integer);
        case Kind::String:
            return "the string '" + text + "'";
        case Kind::Identifier:
            return text;
        case Kind::Set: {
            std::string out = "[";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ", ";
                out += items[i];
            }
            return out + "]";
        }
    }
    return {};
}

namespace {

enum class Token { End, Identifier, Integer, String, Symbol };

// The cast matters because isalpha is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The check in Object runs before the depth is raised, so 256 objects may be open at once and the
// 257th fails.
constexpr int kMaxDepth = 256;

// Counts one open object for as long as the guard lives. The destructor lowers the count on a
// normal return and on a throw alike, but the guard must be a named local, since a temporary would
// end at once.
struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    int& depth_;
};

// Recursive descent with one token of lookahead. Object, Property and Value start with token_ on
// their first token and leave it on the one after their last. The text and the source name are
// borrowed, so both must outlive the parser.
class Parser {
  public:
    Parser(std::string_view text, const std::string& source) : text_(text), source_(source) {
        // Loads the first token, so Document can test token_ straight away.
        Next();
    }

    LayoutObject Document() {
        // Text holding only blanks and comments also counts as empty.
        if (token_ == Token::End) Fail("the layout is empty");
        LayoutObject root = Object();
        if (token_ != Token::End)
            Fail("unexpected " + DescribeToken() + " after the end of " + root.name);
        return root;
    }

  private:
    // Reports the line where the current token starts. At the end of the text this is still the
    // last token's line, as Next leaves tokenLine_ alone there.
    [[noreturn]] void Fail(const std::string& what) const {
        LayoutError(source_, tokenLine_, what);
    }

    // What the current token is, for messages.
    std::string DescribeToken() const {
        switch (token_) {
            case Token::End:
                return "end of text";
            case Token::Identifier:
                return "'" + value_ + "'";
            case Token::Integer:
                return "the number " + value_;
            case Token::String:
                return "the string '" + value_ + "'";
            case Token::Symbol:
                return "'" + value_ + "'";
        }
        return {};
    }

    // Replaces token_ and value_ with the next token. number_ changes only for an integer and is
    // stale after other kinds.
    void Next() {
        // Blanks, line breaks and // comments.
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Only '\n' counts as a line, so a "\r\n" pair raises the number once.
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
        // String appends to value_, so it must start empty.
        value_.clear();
        if (pos_ >= text_.size()) {
            // The end of the text is where its last token stands.
            token_ = Token::End;
            return;
        }
        // Set before the token is scanned, so that a failure inside Number or String names this
        // token's line.
        tokenLine_ = line_;
        const char c = text_[pos_];
        // A dot joins the name only when a letter or underscore follows. Font.Height is one token,
        // while A.1 splits into A, '.' and 1.
        if (IsIdentStart(c)) {
            // An identifier, or a dotted property name (Font.Height).
            while (pos_ < text_.size() &&
                   (IsIdentChar(text_[pos_]) || (text_[pos_] == '.' && pos_ + 1 < text_.size() &&
                                                 IsIdentStart(text_[pos_ + 1])))) {
                value_ += text_[pos_++];
            }
            token_ = Token::Identifier;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '$') {
            Number();
        } else if (c == '\'' || c == '#') {
            String();
        } else {
            // Any other character becomes a symbol, even one the grammar has no use for; the
            // parsing methods reject it where it turns up.
            value_ = std::string(1, c);
            ++pos_;
            token_ = Token::Symbol;
        }
    }

    // Reads digits without a sign; Value applies a leading '-' or '+'.
    void Number() {
        const bool hex = text_[pos_] == '$';
        if (hex) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (hex ? std::isxdigit(static_cast<unsigned char>(text_[pos_]))
                    : std::isdigit(static_cast<unsigned char>(text_[pos_])))) {
            ++pos_;
        }
        if (pos_ == start) Fail("'$' without hexadecimal digits");
        // Stops 12ab from being read as 12 followed by a name, and rejects fractions: 1.5 fails
        // with "malformed number '1.'".
        if (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '.')) {
            Fail("malformed number '" + std::string(text_.substr(start, pos_ - start + 1)) + "'");
        }
        value_ = std::string(text_.substr(start, pos_ - start));
        // Limiting the digits first keeps stoull in range: 8 hexadecimal digits fill 32 bits and
        // 18 decimal digits fit a signed 64-bit value. Leading zeros count too, so $000000001 is
        // refused.
        if (value_.size() > (hex ? 8u : 18u)) Fail("the number " + value_ + " is too large");
        // The hexadecimal path goes through a signed 32-bit type: $FF00000F becomes -16777201,
        // while the decimal 4278190095 stays positive.
        const auto parsed = std::stoull(value_, nullptr, hex ? 16 : 10);
        // Hexadecimal numbers are 32-bit patterns: $FF00000F is a system colour.
        number_ = hex ? std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed))}
                      : static_cast<std::int64_t>(parsed);
        if (hex) value_ = "$" + value_;
        token_ = Token::Integer;
    }

    // 'text' with '' for a quote, joined with #nn character codes: 'a'#39'b'.
    void String() {
        // Pieces join only when they touch, so 'a'#39'b' is one token holding a'b. A blank between
        // them ends the token.
        while (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '#')) {
            if (text_[pos_] == '#') {
                ++pos_;
                const std::size_t start = pos_;
                while (pos_ < text_.size() &&
                       std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                    ++pos_;
                }
                // At most three digits also keeps stoi from overflowing.
                if (pos_ == start || pos_ - start > 3) Fail("malformed character code after '#'");
                const int code = std::stoi(std::string(text_.substr(start, pos_ - start)));
                if (code > 255) Fail("character code #" + std::to_string(code) + " is too large");
                // The code is stored as a single byte, with no conversion to another encoding.
                value_ += static_cast<char>(code);
                continue;
            }
            ++pos_;
            for (;;) {
                // A string cannot cross a line break, which is why this loop never has to raise
                // line_.
                if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("unterminated string");
                if (text_[pos_] == '\'') {
                    // A doubled quote is tested before a closing one: 'it''s' gives it's, and ''
                    // alone gives an empty string.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        value_ += '\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                value_ += text_[pos_++];
            }
        }
        token_ = Token::String;
    }

    // The token kind is checked first, so a string holding "=" is not taken for the symbol, and
    // value_[0] is known to exist.
    bool IsSymbol(char c) const { return token_ == Token::Symbol && value_[0] == c; }
    // Keywords arrive as ordinary identifiers and gain meaning only where this is called. A
    // property's value may therefore be the word end.
    bool IsKeyword(const char* word) const {
        return token_ == Token::Identifier && SameText(value_, word);
    }

    std::string Identifier(const std::string& what) {
        if (token_ != Token::Identifier) Fail("expected " + what + ", found " + DescribeToken());
        // Copied before Next, which clears value_.
        std::string name = value_;
        Next();
        return name;
    }

    void Expect(char symbol, const std::string& after) {
        if (!IsSymbol(symbol)) {
            Fail("expected '" + std::string(1, symbol) + "' after " + after + ", found " +
                 DescribeToken());
        }
        Next();
    }

    LayoutObject Object() {
        if (IsKeyword("inherited") || IsKeyword("inline")) {
            Fail("'" + value_ + "' objects are not supported");
        }
        if (!IsKeyword("object")) Fail("expected 'object', found " + DescribeToken());
        // Each level is a frame of this parser and of the form's builder:
        // text nested without end must not run the stack out.
        if (depth_ == kMaxDepth) {
            Fail("objects nested more than " + std::to_string(kMaxDepth) + " levels deep");
        }
        const DepthGuard level(depth_);
        LayoutObject object;
        // Taken before Next moves tokenLine_ on to the name.
        object.line = tokenLine_;
        Next();
        object.name = Identifier("the object's name");
        Expect(':', object.name);
        object.className = Identifier("the class of " + object.name);
        for (;;) {
            // The error's own line is that of the last token, so the message adds the line where
            // the unclosed object began.
            if (token_ == Token::End) {
                Fail("the text ends inside " + object.name + " (line " +
                     std::to_string(object.line) + "): 'end' is missing");
            }
            if (IsKeyword("end")) {
                Next();
                return object;
            }
            // The two unsupported words are sent to Object as well, which rejects them with a
            // clear message instead of letting them pass as property names.
            if (IsKeyword("object") || IsKeyword("inherited") || IsKeyword("inline")) {
                object.children.push_back(Object());
                continue;
            }
            // Properties keep their order in the text, and a repeated name is stored again rather
            // than refused. Their order relative to child objects is not kept.
            object.properties.push_back(Property());
        }
    }

    LayoutProperty Property() {
        LayoutProperty property;
        property.line = tokenLine_;
        property.name = Identifier("a property name or 'end'");
        Expect('=', property.name);
        property.value = Value(property.name);
        return property;
    }

    // Each branch stops on the value's last token, and the shared Next at the end steps past it.
    LayoutValue Value(const std::string& property) {
        LayoutValue value;
        if (token_ == Token::End) Fail("the text ends where " + property + " needs a value");
        if (IsSymbol('-') || IsSymbol('+')) {
            // The sign must be saved before Next replaces the token.
            const bool negative = IsSymbol('-');
            Next();
            if (token_ != Token::Integer)
                Fail("expected a number after the sign, found " + DescribeToken());
            value.kind = LayoutValue::Kind::Integer;
            // Negating cannot overflow within the limits set in Number. A sign also applies to the
            // signed reading of a hexadecimal number, so -$FFFFFFFF gives 1.
            value.integer = negative ? -number_ : number_;
        } else if (token_ == Token::Integer) {
            value.kind = LayoutValue::Kind::Integer;
            value.integer = number_;
        } else if (token_ == Token::String) {
            value.kind = LayoutValue::Kind::String;
            value.text = value_;
            // Long strings come in pieces joined with '+'.
            while (Peek() == '+') {
                // The first Next moves to the '+', the second to the piece after it. Looking ahead
                // with Peek leaves token_ on the last piece when no '+' follows.
                Next();
                Next();
                if (token_ != Token::String)
                    Fail("expected a string after '+', found " + DescribeToken());
                value.text += value_;
            }
        } else if (token_ == Token::Identifier) {
            value.kind = LayoutValue::Kind::Identifier;
            value.text = value_;
        } else if (IsSymbol('[')) {
            value.kind = LayoutValue::Kind::Set;
            Next();
            // A comma is required before each member but the first, so [a,] fails at the bracket
            // and [] gives no items. Text that ends early fails in Expect or Identifier, so the
            // loop cannot run on.
            while (!IsSymbol(']')) {
                if (!value.items.empty()) Expect(',', value.items.back());
                value.items.push_back(Identifier("a set member or ']'"));
            }
        } else if (IsSymbol('(') || IsSymbol('<') || IsSymbol('{')) {
            Fail("lists, collections and binary data are not supported (" + property + ")");
        } else {
            Fail("expected a value for " + property + ", found " + DescribeToken());
        }
        Next();
        return value;
    }

    // The next character that is not blank, without moving on.
    char Peek() const {
        // Starts just past the current token, as pos_ already stands there.
        std::size_t at = pos_;
        while (at < text_.size() && std::isspace(static_cast<unsigned char>(text_[at]))) ++at;
        return at < text_.size() ? text_[at] : '\0';
    }

    std::string_view text_;
    const std::string& source_;
    std::size_t pos_ = 0;
    int line_ = 1;       // where the scan is
    int tokenLine_ = 1;  // where the current token starts
    int depth_ = 0;      // objects open around the current one
    Token token_ = Token::End;
    // An identifier as written, a string with its quotes and codes decoded, or an integer's digits
    // with any '$'.
    std::string value_;
    std::int64_t number_ = 0;
};

}  // namespace

// The first error throws, so the caller gets a complete tree or none.
LayoutObject ParseLayout(std::string_view text, const std::string& source) {
    return Parser(text, source).Document();
}

}  // namespace vcl
