// The tall lines of the memo's pane and the rows they take.
#include "wrapped_rows.h"

#include <algorithm>

namespace textpane {

void WrappedRows::Clear() {
    tall_.clear();
    // clear() keeps the capacity; this asks for the memory back as well.
    tall_.shrink_to_fit();
    extra_ = 0;
}

// Index of the first tall line at or after `line`, or the size if there is none. Needs tall_
// sorted by line.
std::size_t WrappedRows::LowerBound(std::size_t line) const {
    return static_cast<std::size_t>(
        std::lower_bound(tall_.begin(), tall_.end(), line,
                         [](const Tall& t, std::size_t l) { return t.line < l; }) -
        tall_.begin());
}

void WrappedRows::SumFrom(std::size_t index) {
    std::uint64_t running =
        index == 0 ? 0 : tall_[index - 1].extraBefore + tall_[index - 1].rows - 1;
    for (std::size_t k = index; k < tall_.size(); ++k) {
        tall_[k].extraBefore = running;
        running += tall_[k].rows - 1;
    }
    extra_ = running;
}

void WrappedRows::Set(std::size_t line, std::uint32_t rows) {
    const std::size_t j = LowerBound(line);
    const bool known = j < tall_.size() && tall_[j].line == line;
    if (!known) {
        // Lines of one row are not stored; a missing entry means one row.
        if (rows <= 1) return;
        if (j == tall_.size()) {  // the newest line: nothing after it to renumber
            tall_.push_back({line, rows, extra_});
            extra_ += rows - 1;
            return;
        }
        tall_.insert(tall_.begin() + static_cast<std::ptrdiff_t>(j), Tall{line, rows, 0});
    } else if (rows <= 1) {
        tall_.erase(tall_.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
        tall_[j].rows = rows;
    }
    SumFrom(j);
}

std::uint32_t WrappedRows::RowsOf(std::size_t line) const {
    const std::size_t j = LowerBound(line);
    return j < tall_.size() && tall_[j].line == line ? tall_[j].rows : 1;
}

void WrappedRows::Replaced(std::size_t first, std::size_t removed, std::size_t inserted) {
    const std::size_t j = LowerBound(first);
    const std::size_t k = LowerBound(first + removed);
    tall_.erase(tall_.begin() + static_cast<std::ptrdiff_t>(j),
                tall_.begin() + static_cast<std::ptrdiff_t>(k));
    // These lines are at or past first + removed, so subtracting first cannot go below zero.
    for (std::size_t i = j; i < tall_.size(); ++i)
        tall_[i].line = tall_[i].line - removed + inserted;
    SumFrom(j);
}

std::uint64_t WrappedRows::RowOf(std::size_t line) const {
    const std::size_t j = LowerBound(line);
    if (j == 0) return line;
    const Tall& before = tall_[j - 1];
    return line + before.extraBefore + before.rows - 1;
}

std::pair<std::size_t, std::uint32_t> WrappedRows::LineAt(std::uint64_t row) const {
    // The last tall line starting at or above `row`.
    const auto after =
        std::upper_bound(tall_.begin(), tall_.end(), row,
                         [](std::uint64_t r, const Tall& t) { return r < t.line + t.extraBefore; });
    if (after == tall_.begin()) return {static_cast<std::size_t>(row), 0};
    const Tall& t = *(after - 1);
    const std::uint64_t start = t.line + t.extraBefore;
    if (row < start + t.rows) return {t.line, static_cast<std::uint32_t>(row - start)};
    return {static_cast<std::size_t>(row - (t.extraBefore + t.rows - 1)), 0};
}

}  // namespace textpane
