// Private to the text pane: places in its text counted in characters, as
// assistive technology counts them (AT-SPI offsets are code points, and a
// line break is one).
//
// A screen reader asks for the text at an offset, the caret as an offset and
// where an insertion went. Walking every line for that would make each
// append O(lines) while somebody listens, so the offsets are kept per block
// of kBlockLines lines: where each block starts. An offset is found by a
// binary search over the blocks and a walk inside one block; the start of
// the last line, where appends go, is kept outright.
//
// Lines are counted once, lazily, when an offset is first asked for after
// they came (nothing is done while nobody asks): appends only add lines
// after those counted, and the last line (which an append may still change)
// is never counted ahead. An edit says where it changed the text
// (ChangedFrom) and the blocks from there are counted again when needed.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "line_store.h"

namespace textpane {

class CharOffsets {
  public:
    static constexpr std::size_t kBlockLines = 256;

    explicit CharOffsets(const LineStore& store) : store_(store) {}

    // Forgets what was counted from line `line` on: the store changed there.
    void ChangedFrom(std::size_t line);

    // Characters in the whole text: every line, and a line break between
    // each two.
    std::uint64_t Count();
    // Where line `line` (below the store's Count()) starts.
    std::uint64_t LineStart(std::size_t line);
    // The line holding `offset` and how many characters into it the offset
    // is; an offset on a line break is the end of the line before it, one
    // past the text is the end of the last line.
    std::pair<std::size_t, std::uint64_t> Find(std::uint64_t offset);

    // Characters in a line of UTF-8 bytes, as the pane shows them (a
    // malformed sequence shows as one replacement character).
    static std::uint64_t CharsOf(std::string_view bytes);
    // Characters in the first `col` UTF-16 units of `text`.
    static std::uint64_t CharsBefore(const QString& text, int col);
    // The UTF-16 column `chars` characters into `text` (its end at most).
    static int ColumnOf(const QString& text, std::uint64_t chars);

  private:
    // Counts the lines before `line`, as far as it may (never the last).
    void Settle(std::size_t line);

    const LineStore& store_;
    std::vector<std::uint64_t> blockStart_{0};  // where line b * kBlockLines starts
    std::size_t settled_ = 0;                   // lines counted
    std::uint64_t settledEnd_ = 0;              // where line settled_ starts
};

}  // namespace textpane
