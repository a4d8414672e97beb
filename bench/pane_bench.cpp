// The log pane as it grows: the memo's own pane next to QPlainTextEdit (its
// former backing), both measured the same way.
//
//   pane/<backing>/<lines>   the pane is filled with <lines> lines of "1" and
//                            "2" on the UI thread (as the program's turns add
//                            them); then, with the pane on the (offscreen)
//                            screen, a worker thread appends lines one at a
//                            time, each through the blocking cross-thread call
//                            TMemo's Lines->Add makes, and each sample is the
//                            time from the call to the end of the next repaint
//                            that draws the pane (its text, its scroll bar,
//                            and the flush of the window). Counters:
//                              bytes_per_line  heap growth of the fill / lines
//                              p50_us, p99_us, max_us  append + repaint
//                              add_p50_us, add_p99_us  the call alone
//                              paint_p50_us, paint_p99_us  the repaint alone
//                              ui_cpu_p50_us, ui_cpu_p99_us  CPU time the UI
//                                thread spent on the sample: its own cost,
//                                without the waits for a CPU
//                              fill_s          how long the fill took
//                              floor_p50_us, floor_p99_us  the same round
//                                trip into an empty scroll area, sampled
//                                in turn with the pane (below), and
//                                floor_ui_cpu_p50_us, floor_ui_cpu_p99_us
//
// The pane keeps its lines in a compact store and paints only the rows in
// view, so both figures should stay flat from 0 to 10 million lines;
// QPlainTextEdit's grow. Its 10 million lines would take about 6 GB and
// several minutes to fill, so it is measured up to --plain-max lines.
//
// The floor: with every backing, an empty scroll area of the pane's size, in
// a window of its own, takes the same round trip (the blocking call to the
// UI thread, then a repaint) in turn with it, sample for sample: its
// vertical range grows by one line at each sample, its value at the end, so
// that the toolkit's scroll bar is drawn as it changes, as the pane's is.
// What the floor costs, the machine and the toolkit cost before any text is
// involved, at the same moments as the pane's samples.
//
//   pane/empty/0             an empty scroll area against its floor: how
//                            far apart two equal things measure on this
//                            machine.
//
//   pane/listened/<lines>    (with --listened, on the xcb platform) the own
//                            pane measured the same way while a screen
//                            reader listens: every append is announced.
//
// Options (before Google Benchmark's own): --lines=0,100000,... the sizes;
// --plain-max=N the largest QPlainTextEdit size; --samples=N per round;
// --rounds=N per size (the pane's and the empty area's; samples pooled);
// --listened accessibility on (then only pane/listened and pane/empty);
// --bytes-per-line=N --backing=own|plain: only the heap per line of one
// backing filled with N lines, printed as "RESULT {json}".
// Each size's counters also hold every round's medians (round<i>_...), from
// which run-benchmarks takes the rounds' ratios and their spread.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "text_pane.h"
#include "ui_thread.h"
#include "vcl.h"
#include "vcl_testing.h"
#include "win32_layer.h"

namespace {

std::vector<long> gLines = {0, 100'000, 1'000'000, 10'000'000};
long gPlainMax = 1'000'000;
int gSamples = 1000;
int gRounds = 1;
long gBytesLines = 0;          // --bytes-per-line=N: that alone, for --backing
std::string gBacking = "own";  // own or plain

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Heap in use by this thread's arena (the UI thread fills the panes).
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Notes when a repaint that drew the pane has finished. Widgets repaint when
// their window handles an update request: every widget marked dirty is drawn
// and the result goes to the screen. The request is delivered from inside the
// filter, then its end is stamped if the pane's text was drawn in it.
class PaintClock final : public QObject {
  public:
    PaintClock(QWidget* window, QWidget* viewport) : window_(window), viewport_(viewport) {
        window_->installEventFilter(this);
        viewport_->installEventFilter(this);
    }
    ~PaintClock() override {
        window_->removeEventFilter(this);
        viewport_->removeEventFilter(this);
    }

    std::atomic<unsigned> paints{0};
    std::atomic<std::int64_t> lastStartNs{0}, lastEndNs{0};
    std::atomic<std::int64_t> lastEndCpuNs{0};  // the UI thread's CPU clock then

    // Waits (blocked, as a worker waits) until more than `seen` repaints
    // that drew the pane have finished; false after 5 s.
    bool WaitBeyond(unsigned seen) {
        std::unique_lock lock(mutex_);
        return painted_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return paints.load() > seen; });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == viewport_ && e->type() == QEvent::Paint) {
            drawn_ = true;
            return false;
        }
        if (watched != window_ || e->type() != QEvent::UpdateRequest || inside_) return false;
        const std::int64_t start = NowNs();
        drawn_ = false;
        inside_ = true;
        QCoreApplication::sendEvent(watched, e);
        inside_ = false;
        if (drawn_) {
            const std::int64_t end = NowNs();
            const std::int64_t endCpu = CpuNs(CLOCK_THREAD_CPUTIME_ID);
            std::lock_guard guard(mutex_);
            lastStartNs.store(start);
            lastEndNs.store(end);
            lastEndCpuNs.store(endCpu);
            paints.fetch_add(1);
            painted_.notify_all();
        }
        return true;
    }

  private:
    QWidget* window_;
    QWidget* viewport_;
    bool inside_ = false;
    bool drawn_ = false;
    std::mutex mutex_;
    std::condition_variable painted_;
};

// One backing in a window like the program's: a 445 x 392 form with the
// pane at 0,0, 225 x 337, a vertical scroll bar, wrapping, the program's
// font.
class Backing {
  public:
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;
    virtual ~Backing() = default;
    virtual void AddOnUiThread(const AnsiString& line) = 0;
    // From a worker thread: returns once the UI thread has appended.
    virtual void AddFromWorker(const AnsiString& line) = 0;
    virtual QAbstractScrollArea* Pane() = 0;
    QWidget* Window() { return vcl::testing::WidgetOf(&form_); }
    void Show() { form_.Show(); }

  protected:
    Backing() { Shape(form_); }
    TForm form_{nullptr};

    static void Shape(TForm& form) {
        QFont font(QStringLiteral("MS Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
        font.setPixelSize(16);
        vcl::testing::WidgetOf(&form)->setFont(font);
        form.SetBounds(220, 102, 445, 392);
    }
};

class OwnPane final : public Backing {
  public:
    OwnPane() {
        memo_ = new TMemo(&form_);
        memo_->Parent = &form_;
        memo_->SetBounds(0, 0, 225, 337);
        memo_->ScrollBars = ssVertical;
    }
    void AddOnUiThread(const AnsiString& line) override { memo_->Lines->Add(line); }
    void AddFromWorker(const AnsiString& line) override { memo_->Lines->Add(line); }
    QAbstractScrollArea* Pane() override {
        return static_cast<textpane::TextPane*>(vcl::testing::WidgetOf(memo_));
    }

  private:
    TMemo* memo_ = nullptr;
};

// With --listened, the pane while a screen reader listens: the X11
// platform's accessibility bridge on (run it on a D-Bus session with the
// accessibility bus, as run-benchmarks does), and each event handed to a
// listener that does what the bridge does first (finds the object's
// interface and reads the event's text) instead of sending it on.
bool gListened = false;
std::size_t gHeardCharacters = 0;
void Listener(QAccessibleEvent* event) {
    QAccessibleInterface* accessible = event->accessibleInterface();
    if (accessible == nullptr || accessible->textInterface() == nullptr) return;
    if (event->type() == QAccessible::TextInserted) {
        const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
        gHeardCharacters += static_cast<std::size_t>(inserted->textInserted().size());
    }
}

// No text at all: the same round trip (the blocking call to the UI thread,
// then a repaint) into an empty scroll area of the pane's size, whose range
// grows by a line each time and whose view follows the end, as a log's
// does. What this costs, the machine and the toolkit's scroll area cost,
// whatever the pane does.
class EmptyArea final : public Backing {
  public:
    EmptyArea() : area_(new QAbstractScrollArea(vcl::testing::WidgetOf(&form_))) {
        area_->setGeometry(0, 0, 225, 337);
        area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // As many rows to a page as the pane shows (inside its frame and margins).
        rowsInView_ =
            std::max(1, (area_->height() - 12) / QFontMetrics(area_->font()).lineSpacing());
        area_->verticalScrollBar()->setPageStep(rowsInView_);
    }
    // The range a pane of `lines` one-row lines has, its value at the end.
    void StandAsLines(long lines) {
        QScrollBar* bar = area_->verticalScrollBar();
        bar->setMaximum(static_cast<int>(std::max(0L, lines + 1 - rowsInView_)));
        bar->setValue(bar->maximum());
    }
    EmptyArea(const EmptyArea&) = delete;
    EmptyArea& operator=(const EmptyArea&) = delete;
    ~EmptyArea() override { gate_.Close(); }
    // A line beyond the view: the range grows by one.
    void AddOnUiThread(const AnsiString&) override { Grow(); }
    void AddFromWorker(const AnsiString&) override {
        gate_.Call([&] {
            Grow();
            area_->viewport()->update();
        });
    }
    QAbstractScrollArea* Pane() override { return area_; }

  private:
    void Grow() {
        QScrollBar* bar = area_->verticalScrollBar();
        bar->setMaximum(bar->maximum() + 1);
        bar->setValue(bar->maximum());
    }

    QAbstractScrollArea* area_;
    int rowsInView_ = 1;
    vcl::UiGate gate_;
};

// QPlainTextEdit, appended to as the memo's former backing did it, and
// reached from the worker through the same blocking call.
class PlainText final : public Backing {
  public:
    PlainText() {
        edit_ = new QPlainTextEdit(vcl::testing::WidgetOf(&form_));
        edit_->setGeometry(0, 0, 225, 337);
        edit_->setTabChangesFocus(true);
        edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    ~PlainText() override { gate_.Close(); }
    void AddOnUiThread(const AnsiString& line) override { Append(line); }
    void AddFromWorker(const AnsiString& line) override {
        gate_.Call([&] { Append(line); });
    }
    QAbstractScrollArea* Pane() override { return edit_; }

  private:
    void Append(const AnsiString& text) {
        QTextCursor cursor(edit_->document());
        cursor.movePosition(QTextCursor::End);
        if (!edit_->document()->lastBlock().text().isEmpty()) cursor.insertText("\n");
        cursor.insertText(QString::fromStdString(text) + QLatin1Char('\n'));
        edit_->setTextCursor(cursor);
        edit_->ensureCursorVisible();
    }

    QPlainTextEdit* edit_ = nullptr;
    vcl::UiGate gate_;
};

struct Figures {
    double bytesPerLine = 0, p50 = 0, p99 = 0, max = 0, fillSeconds = 0;
    double addP50 = 0, addP99 = 0, paintP50 = 0, paintP99 = 0, cpuP50 = 0, cpuP99 = 0;
    double floorP50 = 0, floorP99 = 0, floorCpuP50 = 0, floorCpuP99 = 0;
    int samples = 0;        // pooled
    bool complete = false;  // every round's every sample painted
    std::vector<std::array<double, 4>> roundMedians;
};

// The median and the 99th percentile of samples in ns, in us.
std::pair<double, double> Quantiles(std::vector<std::int64_t> samples) {
    if (samples.empty()) return {0, 0};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
        return static_cast<double>(samples[std::min(samples.size() - 1, index)]) / 1000.0;
    };
    return {at(0.50), at(0.99)};
}

// The samples taken of one backing, over every round of a size.
struct Taken {
    std::vector<std::int64_t> samples, adds, paints, cpu;
};

// One backing on the screen; its samples go into `taken`.
struct Subject {
    Subject(Backing& b, Taken& into)
        : backing(b), clock(b.Window(), b.Pane()->viewport()), taken(into) {}
    Backing& backing;
    PaintClock clock;
    Taken& taken;

    // From the worker: one append from the worker and the repaint that
    // follows it; false if it never painted.
    bool Sample(int i, clockid_t uiClock) {
        const unsigned before = clock.paints.load();
        const std::int64_t startCpu = CpuNs(uiClock);
        const std::int64_t start = NowNs();
        backing.AddFromWorker(i % 2 == 0 ? "1" : "2");
        taken.adds.push_back(NowNs() - start);
        if (!clock.WaitBeyond(before)) return false;
        taken.samples.push_back(clock.lastEndNs.load() - start);
        taken.paints.push_back(clock.lastEndNs.load() - clock.lastStartNs.load());
        taken.cpu.push_back(clock.lastEndCpuNs.load() - startCpu);
        return true;
    }
};

// Every sample of a size, the backing's and its floor's, over its rounds.
struct Pool {
    Taken pane, floor;
    int rounds = 0;  // complete ones: every sample painted
    // Each complete round's medians, in us: the pane's and its floor's, UI
    // thread CPU and wall clock; a verdict takes the rounds' ratios.
    std::vector<std::array<double, 4>> roundMedians;
};

// One round: the backing filled with `lines` lines, then sampled; an empty
// scroll area of the same size, in a window of its own, is sampled in turn
// with it, so that the floor sees the same moments of the machine as the
// pane does (the wake-ups of a virtual machine come and go within seconds).
// Fill figures are the first round's.
template <class B>
void MeasureRound(long lines, Figures& figures, Pool& pool) {
    auto backing = std::make_unique<B>();
    const std::size_t heapBefore = HeapInUse();
    const auto fillStart = std::chrono::steady_clock::now();
    for (long i = 0; i < lines; ++i) backing->AddOnUiThread(i % 2 == 0 ? "1" : "2");
    if (pool.rounds == 0) {
        figures.fillSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();
        if (lines > 0) {
            figures.bytesPerLine = double(HeapInUse() - heapBefore) / double(lines);
        }
    }
    EmptyArea floorArea;
    floorArea.StandAsLines(lines);

    Subject measured(*backing, pool.pane), floor(floorArea, pool.floor);
    backing->Show();
    floorArea.Show();
    // Let the first paints and any lazy layout settle.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    // The UI thread's CPU clock, read from the worker: what the UI thread
    // spends on a sample whatever else the machine runs.
    clockid_t uiClock{};
    pthread_getcpuclockid(pthread_self(), &uiClock);
    QEventLoop loop;
    const std::size_t paneFrom = pool.pane.samples.size(), floorFrom = pool.floor.samples.size();
    int painted = 0;  // turns whose two repaints both came
    std::thread worker([&] {
        for (int i = 0; i < gSamples; ++i) {
            // Which goes first alternates, so that neither always follows the other.
            Subject* order[2] = {&measured, &floor};
            if (i % 2 == 1) std::swap(order[0], order[1]);
            bool both = true;
            for (Subject* subject : order) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                both = both && subject->Sample(i, uiClock);
            }
            if (!both) break;  // never painted: counted as missing
            ++painted;
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (painted != gSamples) return;
    ++pool.rounds;
    const auto median = [](const std::vector<std::int64_t>& all, std::size_t from) {
        return Quantiles({all.begin() + static_cast<std::ptrdiff_t>(from), all.end()}).first;
    };
    pool.roundMedians.push_back({median(pool.pane.cpu, paneFrom), median(pool.floor.cpu, floorFrom),
                                 median(pool.pane.samples, paneFrom),
                                 median(pool.floor.samples, floorFrom)});
}

// `rounds` rounds of a size, each with a backing filled afresh, their samples
// pooled: the 99th percentile of one round of 1000 samples is its 10th
// slowest sample, which moves from run to run even between two equal things
// (pane/empty/0 shows how far).
template <class B>
Figures Measure(long lines, int rounds) {
    Figures figures;
    Pool pool;
    for (int round = 0; round < rounds && pool.rounds == round; ++round) {
        MeasureRound<B>(lines, figures, pool);
    }
    figures.complete = pool.rounds == rounds;
    figures.roundMedians = pool.roundMedians;
    const Taken& pane = pool.pane;
    figures.samples = static_cast<int>(pane.samples.size());
    std::tie(figures.p50, figures.p99) = Quantiles(pane.samples);
    if (!pane.samples.empty()) {
        figures.max =
            static_cast<double>(*std::max_element(pane.samples.begin(), pane.samples.end())) /
            1000.0;
    }
    std::tie(figures.addP50, figures.addP99) = Quantiles(pane.adds);
    std::tie(figures.paintP50, figures.paintP99) = Quantiles(pane.paints);
    std::tie(figures.cpuP50, figures.cpuP99) = Quantiles(pane.cpu);
    std::tie(figures.floorP50, figures.floorP99) = Quantiles(pool.floor.samples);
    std::tie(figures.floorCpuP50, figures.floorCpuP99) = Quantiles(pool.floor.cpu);
    return figures;
}

// QPlainTextEdit is measured in one round: it is there for comparison, and
// its million lines take most of a minute to fill.
template <class B>
void PaneBench(benchmark::State& state, long lines) {
    Figures figures;
    const int rounds = std::is_same_v<B, PlainText> ? 1 : gRounds;
    for (auto _ : state) figures = Measure<B>(lines, rounds);
    if (!figures.complete) {
        state.SkipWithError("a line was appended but never painted");
        return;
    }
    state.counters["lines"] = double(lines);
    state.counters["rounds"] = double(rounds);
    state.counters["samples"] = double(figures.samples);
    state.counters["bytes_per_line"] = figures.bytesPerLine;
    state.counters["p50_us"] = figures.p50;
    state.counters["p99_us"] = figures.p99;
    state.counters["max_us"] = figures.max;
    state.counters["fill_s"] = figures.fillSeconds;
    state.counters["add_p50_us"] = figures.addP50;
    state.counters["add_p99_us"] = figures.addP99;
    state.counters["paint_p50_us"] = figures.paintP50;
    state.counters["paint_p99_us"] = figures.paintP99;
    state.counters["ui_cpu_p50_us"] = figures.cpuP50;
    state.counters["ui_cpu_p99_us"] = figures.cpuP99;
    state.counters["floor_p50_us"] = figures.floorP50;
    state.counters["floor_p99_us"] = figures.floorP99;
    state.counters["floor_ui_cpu_p50_us"] = figures.floorCpuP50;
    state.counters["floor_ui_cpu_p99_us"] = figures.floorCpuP99;
    const char* kinds[] = {"ui_cpu_p50_us", "floor_ui_cpu_p50_us", "p50_us", "floor_p50_us"};
    for (std::size_t r = 0; r < figures.roundMedians.size(); ++r) {
        for (std::size_t k = 0; k < 4; ++k) {
            state.counters["round" + std::to_string(r) + "_" + kinds[k]] =
                figures.roundMedians[r][k];
        }
    }
}

// Heap bytes per line of a pane filled with `lines` lines on the UI thread,
// as the first round of a size measures it, alone: run-benchmarks takes the
// own pane and QPlainTextEdit in turn.
template <class B>
int BytesPerLine(long lines) {
    auto backing = std::make_unique<B>();
    const std::size_t heapBefore = HeapInUse();
    for (long i = 0; i < lines; ++i) backing->AddOnUiThread(i % 2 == 0 ? "1" : "2");
    std::printf("RESULT {\"lines\": %ld, \"bytes_per_line\": %.4f}\n", lines,
                double(HeapInUse() - heapBefore) / double(std::max(1L, lines)));
    return 0;
}

std::vector<long> ParseList(const char* text) {
    std::vector<long> values;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        values.push_back(std::strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
    }
    return values;
}

// Takes this program's own options out of argv.
void TakeOptions(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--lines=", 8) == 0) {
            gLines = ParseList(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--plain-max=", 12) == 0) {
            gPlainMax = std::atol(argv[i] + 12);
        } else if (std::strncmp(argv[i], "--bytes-per-line=", 17) == 0) {
            gBytesLines = std::atol(argv[i] + 17);
        } else if (std::strncmp(argv[i], "--backing=", 10) == 0) {
            gBacking = argv[i] + 10;
        } else if (std::strcmp(argv[i], "--listened") == 0) {
            gListened = true;
        } else if (std::strncmp(argv[i], "--samples=", 10) == 0) {
            gSamples = std::max(1, std::atoi(argv[i] + 10));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            gRounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int& argc = ProcessArgc();
    char** argv = ProcessArgv();
    TakeOptions(argc, argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (gListened) setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    QApplication app(argc, argv);
    Application->Initialize();
    if (gBytesLines > 0) {
        return gBacking == "plain" ? BytesPerLine<PlainText>(gBytesLines)
                                   : BytesPerLine<OwnPane>(gBytesLines);
    }
    if (gListened) {
        QAccessible::installUpdateHandler(Listener);
        // The bridge comes up once it has found the accessibility bus.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!QAccessible::isActive() && std::chrono::steady_clock::now() < patience) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        if (!QAccessible::isActive()) {
            std::fprintf(stderr,
                         "pane_bench: --listened needs a platform with accessibility "
                         "(xcb), not %s\n",
                         qPrintable(QGuiApplication::platformName()));
            return 1;
        }
    }

    for (long lines : gLines) {
        benchmark::RegisterBenchmark(
            ((gListened ? "pane/listened/" : "pane/own/") + std::to_string(lines)).c_str(),
            PaneBench<OwnPane>, lines)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("pane/empty/0", PaneBench<EmptyArea>, 0L)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (long lines : gLines) {
        if (lines > gPlainMax || gListened) continue;
        benchmark::RegisterBenchmark(("pane/qplaintextedit/" + std::to_string(lines)).c_str(),
                                     PaneBench<PlainText>, lines)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
