// The memo's lines, in chunks of one byte buffer and one offset array each.
#include "line_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace textpane {

namespace {

constexpr std::size_t kMaxLineBytes = std::numeric_limits<std::uint32_t>::max();

void CheckLength(std::size_t bytes) {
    if (bytes > kMaxLineBytes) throw std::length_error("a line of the pane holds at most 4 GiB");
}

}  // namespace

void LineStore::Chunk::Push(std::string_view line) {
    text.append(line);
    ends.push_back(static_cast<std::uint32_t>(text.size()));
}

// A chunk that takes no more appends gives back what its growth left spare.
void LineStore::Chunk::Seal() {
    text.shrink_to_fit();
    ends.shrink_to_fit();
}

LineStore::LineStore() {
    chunks_.emplace_back();
    chunks_.back().ends.reserve(kChunkLines);
    chunks_.back().Push({});
    first_.push_back(0);
    count_ = 1;
}

std::size_t LineStore::ChunkOf(std::size_t index) const {
    if (index >= first_.back()) return chunks_.size() - 1;  // appends and the newest lines
    return static_cast<std::size_t>(std::upper_bound(first_.begin(), first_.end(), index) -
                                    first_.begin()) -
           1;
}

std::string_view LineStore::Line(std::size_t index) const {
    const std::size_t c = ChunkOf(index);
    return chunks_[c].Line(index - first_[c]);
}

bool LineStore::HasRoom(const Chunk& chunk, std::size_t bytes) const {
    if (chunk.Lines() == 0) return true;
    return chunk.Lines() < kChunkLines && chunk.text.size() + bytes <= kChunkBytes;
}

void LineStore::Append(std::string_view text) {
    CheckLength(text.size());
    if (!HasRoom(chunks_.back(), text.size())) {
        Chunk next;
        next.ends.reserve(kChunkLines);
        next.Push(text);  // before the old chunk is sealed: nothing is lost if this throws
        chunks_.back().Seal();
        chunks_.push_back(std::move(next));
        first_.push_back(count_);
    } else {
        chunks_.back().Push(text);
    }
    ++count_;
}

void LineStore::SetLast(std::string_view text) {
    CheckLength(text.size());
    Chunk& chunk = chunks_.back();
    const std::size_t last = chunk.Lines() - 1;
    const std::size_t start = chunk.Start(last);
    if (last > 0 && start + text.size() > kChunkBytes) {
        // Too big for this chunk beside its other lines: a chunk of its own.
        chunk.ends.pop_back();
        chunk.text.resize(start);
        --count_;
        Append(text);
        return;
    }
    chunk.text.resize(start);
    chunk.text.append(text);
    chunk.ends.back() = static_cast<std::uint32_t>(chunk.text.size());
}

void LineStore::Replace(std::size_t first, std::size_t count,
                        const std::vector<std::string_view>& lines) {
    if (first > count_ || count > count_ - first) throw std::out_of_range("lines out of range");
    if (count_ - count + lines.size() == 0) throw std::logic_error("the store keeps one line");
    for (std::string_view line : lines) CheckLength(line.size());

    const std::size_t c0 = ChunkOf(first);
    const std::size_t c1 = count == 0 ? c0 : ChunkOf(first + count - 1);
    const std::size_t before = first - first_[c0];  // kept lines at c0's head
    const std::size_t after = count == 0 ? before : first + count - first_[c1];  // c1's tail

    // The new chunks are built before the old ones go, so `lines` may view
    // the old text, and nothing changes if building throws.
    std::vector<Chunk> built;
    Chunk current;
    auto push = [&](std::string_view line) {
        if (!HasRoom(current, line.size())) {
            current.Seal();
            built.push_back(std::move(current));
            current = Chunk{};
        }
        current.Push(line);
    };
    for (std::size_t i = 0; i < before; ++i) push(chunks_[c0].Line(i));
    for (std::string_view line : lines) push(line);
    for (std::size_t i = after; i < chunks_[c1].Lines(); ++i) push(chunks_[c1].Line(i));
    if (current.Lines() > 0) built.push_back(std::move(current));
    if (!built.empty() && c1 + 1 == chunks_.size()) {
        // The last chunk takes the appends that follow.
        Chunk& last = built.back();
        if (last.Lines() < kChunkLines) last.ends.reserve(kChunkLines);
    }

    const std::size_t replacedChunks = c1 - c0 + 1;
    const auto at = chunks_.begin() + static_cast<std::ptrdiff_t>(c0);
    if (built.size() <= replacedChunks) {
        std::move(built.begin(), built.end(), at);
        chunks_.erase(at + static_cast<std::ptrdiff_t>(built.size()),
                      at + static_cast<std::ptrdiff_t>(replacedChunks));
    } else {
        std::move(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(replacedChunks), at);
        chunks_.insert(
            at + static_cast<std::ptrdiff_t>(replacedChunks),
            std::make_move_iterator(built.begin() + static_cast<std::ptrdiff_t>(replacedChunks)),
            std::make_move_iterator(built.end()));
    }
    count_ = count_ - count + lines.size();
    RenumberFrom(c0);
}

void LineStore::RenumberFrom(std::size_t chunk) {
    first_.resize(chunks_.size());
    std::size_t index = chunk == 0 ? 0 : first_[chunk - 1] + chunks_[chunk - 1].Lines();
    for (std::size_t c = chunk; c < chunks_.size(); ++c) {
        first_[c] = index;
        index += chunks_[c].Lines();
    }
}

}  // namespace textpane
