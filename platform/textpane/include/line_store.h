// Private to the text pane: the pane's text, kept compactly.
//
// The log pane only grows, about 18 lines a second and 1.5 million a day, and
// nearly every line is one or two characters. A line here costs its bytes
// (UTF-8, as the program gives them) plus one 32-bit end offset, about 5
// bytes for "1"; a toolkit text document spends some hundred bytes on the
// same line.
//
// The lines sit in chunks of up to kChunkLines lines: each chunk is one byte
// buffer with the lines back to back and an array of where each line ends in
// it. Appending touches only the last chunk; an edit in the middle rebuilds
// only the chunks it touches, so neither ever moves the whole text.
//
// The store always holds at least one line (an empty pane is one empty line,
// where the caret waits). Lines are numbered from 0; the toolkit-free class
// is for one thread at a time (the UI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace textpane {

class LineStore {
  public:
    static constexpr std::size_t kChunkLines = 4096;
    // A chunk takes no further line once its text has grown past this.
    static constexpr std::size_t kChunkBytes = std::size_t{64} << 20;

    LineStore();

    std::size_t Count() const { return count_; }
    // Valid until the store next changes.
    std::string_view Line(std::size_t index) const;

    // Adds a line after the last one.
    void Append(std::string_view text);
    // Replaces the text of the last line.
    void SetLast(std::string_view text);
    // Replaces `count` lines from `first` (first + count <= Count()) with
    // `lines`, which may view the store's own text; count 0 inserts before
    // `first` (Count() appends). The store must keep at least one line.
    // Throws std::length_error for a line longer than a chunk can index (4
    // GiB), leaving the store as it was.
    void Replace(std::size_t first, std::size_t count, const std::vector<std::string_view>& lines);

    // Calls f(index, text) for every line from `first` on, in order; stops
    // early when f returns false.
    template <class F>
    void ForEachLine(std::size_t first, F&& f) const;

  private:
    struct Chunk {
        std::string text;
        std::vector<std::uint32_t> ends;  // ends[i]: where line i ends in text

        std::size_t Lines() const { return ends.size(); }
        std::size_t Start(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
        std::string_view Line(std::size_t i) const {
            return std::string_view(text).substr(Start(i), ends[i] - Start(i));
        }
        void Push(std::string_view line);
        void Seal();
    };

    // The chunk holding line `index` (or the last chunk for index == Count()).
    std::size_t ChunkOf(std::size_t index) const;
    bool HasRoom(const Chunk& chunk, std::size_t bytes) const;
    void RenumberFrom(std::size_t chunk);

    std::vector<Chunk> chunks_;
    std::vector<std::size_t> first_;  // first_[c]: the index of chunk c's first line
    std::size_t count_ = 0;
};

template <class F>
void LineStore::ForEachLine(std::size_t first, F&& f) const {
    if (first >= count_) return;
    std::size_t c = ChunkOf(first);
    std::size_t i = first - first_[c];
    std::size_t index = first;
    for (; c < chunks_.size(); ++c, i = 0) {
        const Chunk& chunk = chunks_[c];
        for (; i < chunk.Lines(); ++i, ++index) {
            if (!f(index, chunk.Line(i))) return;
        }
    }
}

}  // namespace textpane
