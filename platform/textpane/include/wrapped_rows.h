// Private to the text pane: where each line of the pane stands on the
// screen once long lines wrap.
//
// Every line takes one row unless it is wider than the pane; only those
// "tall" lines are written down here, with their row count, so the many
// short lines of a log cost nothing. Row of a line = its index + the extra
// rows of the tall lines above it, found by binary search among the tall
// lines. Appending a tall line is O(1); a change in the middle renumbers the
// tall lines after it, which are few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace textpane {

class WrappedRows {
  public:
    void Clear();

    // The rows `line` takes (1 or more). A line of one row is forgotten.
    void Set(std::size_t line, std::uint32_t rows);
    std::uint32_t RowsOf(std::size_t line) const;

    // `removed` lines from `first` were replaced by `inserted` lines (each
    // one row until Set says otherwise).
    void Replaced(std::size_t first, std::size_t removed, std::size_t inserted);

    // The first row of `line`.
    std::uint64_t RowOf(std::size_t line) const;
    // The line showing `row` and which of its rows it is; rows past the end
    // give lines past the end.
    std::pair<std::size_t, std::uint32_t> LineAt(std::uint64_t row) const;
    // All rows of `lines` lines.
    std::uint64_t TotalRows(std::size_t lines) const { return lines + extra_; }

    std::size_t TallLines() const { return tall_.size(); }

  private:
    struct Tall {
        std::size_t line;
        std::uint32_t rows;         // 2 or more
        std::uint64_t extraBefore;  // extra rows of the tall lines before this one
    };

    // The first tall line at or after `line`.
    std::size_t LowerBound(std::size_t line) const;
    void SumFrom(std::size_t index);

    std::vector<Tall> tall_;  // by line
    std::uint64_t extra_ = 0;
};

}  // namespace textpane
