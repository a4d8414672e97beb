// The pane's toolkit-free parts against plain models: the compact line
// store against a vector of lines, the wrapped rows against a list of every
// line's rows. No toolkit and no application: plain GoogleTest.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_store.h"
#include "wrapped_rows.h"

using textpane::LineStore;
using textpane::WrappedRows;

namespace {

std::string_view View(const std::string& s) {
    return s;
}

// Appends, edits across chunk boundaries and a growing last line, all
// checked against a plain vector of lines.
TEST(LineStore, KeepsLinesAsAVectorWould) {
    std::mt19937 random(5);
    LineStore store;
    std::vector<std::string> model{""};
    auto line = [&](std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i) s.push_back(char('a' + random() % 26));
        return s;
    };
    auto agree = [&] {
        if (store.Count() != model.size()) return false;
        std::size_t index = 0;
        bool same = true;
        store.ForEachLine(0, [&](std::size_t i, std::string_view text) {
            same = same && i == index && text == model[index] && store.Line(i) == text;
            ++index;
            return same;
        });
        return same && index == model.size();
    };

    for (int i = 0; i < 3 * int(LineStore::kChunkLines) + 17; ++i) {
        const std::string s = line(random() % 4);
        store.Append(s);
        model.push_back(s);
    }
    EXPECT_TRUE(agree());
    for (int step = 0; step < 200; ++step) {
        const std::size_t first = random() % (model.size() + 1);
        const std::size_t count = std::min<std::size_t>(
            model.size() - first, random() % 3 == 0 ? random() % 6000 : random() % 4);
        std::vector<std::string> lines(random() % (step % 10 == 0 ? 5000 : 4));
        for (std::string& s : lines) s = line(random() % 6);
        if (model.size() - count + lines.size() == 0) lines.push_back("kept");
        std::vector<std::string_view> views;
        for (const std::string& s : lines) views.push_back(View(s));
        store.Replace(first, count, views);
        model.erase(model.begin() + std::ptrdiff_t(first),
                    model.begin() + std::ptrdiff_t(first + count));
        model.insert(model.begin() + std::ptrdiff_t(first), lines.begin(), lines.end());
        if (step % 3 == 0) {
            const std::string last = line(random() % 10);
            store.SetLast(last);
            model.back() = last;
        }
        ASSERT_TRUE(agree()) << "after step " << step;
    }
    // A line may be replaced by views of the store's own text.
    const std::string_view own = store.Line(1);
    const std::string copy(own);
    store.Replace(0, 1, {own, own});
    model.erase(model.begin());
    model.insert(model.begin(), {copy, copy});
    EXPECT_TRUE(agree());
    // What cannot be done leaves the store as it was.
    EXPECT_THROW(store.Replace(model.size() + 1, 0, {}), std::out_of_range);
    EXPECT_THROW(store.Replace(0, model.size(), {}), std::logic_error);
    EXPECT_TRUE(agree());
}

// The rows of tall lines, against a plain list of every line's rows.
TEST(WrappedRows, MatchAListOfEveryLine) {
    std::mt19937 random(7);
    WrappedRows rows;
    std::vector<std::uint32_t> model(300, 1);
    auto agree = [&] {
        std::uint64_t row = 0;
        for (std::size_t line = 0; line < model.size(); ++line) {
            if (rows.RowOf(line) != row || rows.RowsOf(line) != model[line]) return false;
            for (std::uint32_t sub = 0; sub < model[line]; ++sub, ++row) {
                if (rows.LineAt(row) != std::pair<std::size_t, std::uint32_t>(line, sub)) {
                    return false;
                }
            }
        }
        return rows.TotalRows(model.size()) == row &&
               rows.LineAt(row).first == model.size();  // past the end
    };
    for (int step = 0; step < 400; ++step) {
        if (step % 4 == 3) {
            const std::size_t first = random() % (model.size() + 1);
            const std::size_t removed = std::min<std::size_t>(model.size() - first, random() % 20);
            const std::size_t inserted = random() % 20;
            rows.Replaced(first, removed, inserted);
            model.erase(model.begin() + std::ptrdiff_t(first),
                        model.begin() + std::ptrdiff_t(first + removed));
            model.insert(model.begin() + std::ptrdiff_t(first), inserted, 1);
        } else {
            const std::size_t line = step % 4 == 2 ? model.size() - 1 : random() % model.size();
            const std::uint32_t count = random() % 2 == 0 ? 1 : 1 + random() % 5;
            rows.Set(line, count);
            model[line] = count;
        }
        ASSERT_TRUE(agree()) << "after step " << step;
    }
}

}  // namespace
