// Character offsets over the line store, counted per block of lines.
#include "char_offsets.h"

#include <algorithm>

namespace textpane {

std::uint64_t CharOffsets::CharsOf(std::string_view bytes) {
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // In ASCII each byte is one character, so most of the work of decoding is spared.
    if (ascii) return bytes.size();
    // Counted as the pane decodes it, replacement characters and all.
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Passing the full length makes a surrogate pair count once: a four-byte UTF-8 character gives
    // two units but adds 1.
    return CharsBefore(text, static_cast<int>(text.size()));
}

std::uint64_t CharOffsets::CharsBefore(const QString& text, int col) {
    col = std::clamp(col, 0, static_cast<int>(text.size()));
    std::uint64_t chars = 0;
    for (int i = 0; i < col; ++i) {
        // The second half of a surrogate pair is not a character of its own.
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())) ++chars;
    }
    return chars;
}

int CharOffsets::ColumnOf(const QString& text, std::uint64_t chars) {
    int col = 0;
    const auto size = static_cast<int>(text.size());
    // Steps over a pair whole, so the column never lands between its halves: with a pair at
    // columns 1 and 2, two characters give column 3.
    for (; col < size && chars > 0; --chars) {
        const bool pair =
            text.at(col).isHighSurrogate() && col + 1 < size && text.at(col + 1).isLowSurrogate();
        col += pair ? 2 : 1;
    }
    return col;
}

void CharOffsets::ChangedFrom(std::size_t line) {
    // The start of line settled_ depends only on the lines before it, so a change there leaves
    // every sum valid.
    if (line >= settled_) return;
    const std::size_t block = line / kBlockLines;
    settled_ = block * kBlockLines;
    settledEnd_ = blockStart_[block];
    blockStart_.resize(block + 1);
}

void CharOffsets::Settle(std::size_t line) {
    line = std::min(line, store_.Count() - 1);
    while (settled_ < line) {
        settledEnd_ += CharsOf(store_.Line(settled_)) + 1;
        ++settled_;
        // Keeps one entry for each block start up to settled_, which the lookups index without a
        // check.
        if (settled_ % kBlockLines == 0) blockStart_.push_back(settledEnd_);
    }
}

std::uint64_t CharOffsets::LineStart(std::size_t line) {
    Settle(line);
    // Spares the walk for the last line, which Settle always stops at.
    if (line == settled_) return settledEnd_;
    const std::size_t block = line / kBlockLines;
    std::uint64_t start = blockStart_[block];
    for (std::size_t i = block * kBlockLines; i < line; ++i) start += CharsOf(store_.Line(i)) + 1;
    return start;
}

std::uint64_t CharOffsets::Count() {
    const std::size_t last = store_.Count() - 1;
    return LineStart(last) + CharsOf(store_.Line(last));
}

std::pair<std::size_t, std::uint64_t> CharOffsets::Find(std::uint64_t offset) {
    const std::size_t last = store_.Count() - 1;
    Settle(last);
    if (offset >= settledEnd_) {
        return {last, std::min(offset - settledEnd_, CharsOf(store_.Line(last)))};
    }
    // The block holding it, then its line.
    const auto after = std::upper_bound(blockStart_.begin(), blockStart_.end(), offset);
    // blockStart_[0] is 0, so upper_bound never returns the first entry and the subtraction cannot
    // wrap.
    const auto block = static_cast<std::size_t>(after - blockStart_.begin()) - 1;
    std::uint64_t start = blockStart_[block];
    for (std::size_t line = block * kBlockLines;; ++line) {
        const std::uint64_t chars = CharsOf(store_.Line(line));
        // `<=` keeps a line break with the line it ends: for "ab" starting at 0, offset 2 gives
        // column 2 and offset 3 the next line.
        if (offset <= start + chars || line == last) return {line, offset - start};
        start += chars + 1;
    }
}

}  // namespace textpane
