// The windowed peers the whole program is measured beside: the least a Qt
// Widgets program needs to do what the program does, written plainly.
//
//   peer_window turns SECONDS
//       a window of the program's size with a plain text widget
//       (QPlainTextEdit) where its log is and a painted square where its lamp
//       is; two worker threads take turns at a bare robust pthread mutex,
//       each turn as the program's: take the mutex, note the owner, hold
//       55 ms, ask the UI thread to repaint the square in the owner's colour,
//       append the owner's number as a line (waiting until the UI thread has
//       appended it), release. Turns alternate: a worker waits for its turn
//       on a count of turns (one wake a turn), then takes the mutex. After a
//       second and a half of turns, SECONDS of them are measured: the
//       process's CPU time and the turns taken. Prints "RESULT {json}".
//   peer_window buttons
//       a window with three buttons (start, stop, close) and nothing else,
//       shown until it is closed or killed: the start-up and memory peer.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// As long as the program's turn, slept as the program's Sleep sleeps: to an
// absolute deadline on the monotonic clock.
void SleepMs(long ms) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1'000'000;
    if (at.tv_nsec >= 1'000'000'000) {
        at.tv_nsec -= 1'000'000'000;
        ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The lamp: a square with a thin black border, filled in the owner's colour.
class Square final : public QWidget {
  public:
    using QWidget::QWidget;
    void Show(int owner) {
        const QColor colour = owner == 1 ? Qt::red : owner == 2 ? Qt::green : Qt::yellow;
        if (colour == colour_) return;
        colour_ = colour;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(Qt::black);
        painter.setBrush(colour_);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

  private:
    QColor colour_ = Qt::white;
};

struct Turns {
    pthread_mutex_t mutex;
    std::atomic<int> owner{0};
    std::atomic<int> turn{0};  // whose turn: worker 1 on even, 2 on odd; slept on
    std::atomic<bool> stop{false};
    std::mutex recordLock;
    bool recording = false;
    std::vector<std::int64_t> startsNs;
};

// A worker sleeps on the count of turns until its own comes, so that each
// turn costs one wake, the least that turns taken in alternation cost.
void Worker(Turns& turns, int number, Square* square, QPlainTextEdit* log) {
    auto* word = reinterpret_cast<int*>(&turns.turn);
    for (;;) {
        for (int seen; (seen = turns.turn.load()) % 2 != number - 1 && !turns.stop.load();) {
            syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
        }
        if (turns.stop.load()) return;
        if (pthread_mutex_lock(&turns.mutex) == EOWNERDEAD) pthread_mutex_consistent(&turns.mutex);
        {
            std::lock_guard guard(turns.recordLock);
            if (turns.recording) turns.startsNs.push_back(NowNs());
        }
        turns.owner = number;
        SleepMs(55);
        QMetaObject::invokeMethod(
            square, [&turns, square] { square->Show(turns.owner.load()); }, Qt::QueuedConnection);
        const QString line = QString::number(turns.owner.load());
        QMetaObject::invokeMethod(
            log, [log, &line] { log->appendPlainText(line); }, Qt::BlockingQueuedConnection);
        pthread_mutex_unlock(&turns.mutex);
        turns.turn.fetch_add(1);
        syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

int TakeTurns(int seconds) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("peer"));
    window.setGeometry(220, 102, 445, 392);
    auto* log = new QPlainTextEdit(&window);
    log->setGeometry(0, 0, 225, 337);
    log->setReadOnly(true);
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* square = new Square(&window);
    square->setGeometry(352, 32, 65, 65);
    window.show();

    Turns turns;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&turns.mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    std::vector<std::thread> workers;
    std::int64_t cpuAtStart = 0, wallAtStart = 0;
    // Settled on the screen, then the workers; the measured stretch begins
    // once the turns have settled too, as the program's does.
    QTimer::singleShot(1000, [&] {
        for (int number : {1, 2})
            workers.emplace_back(Worker, std::ref(turns), number, square, log);
    });
    QTimer::singleShot(2500, [&] {
        std::lock_guard guard(turns.recordLock);
        turns.recording = true;
        cpuAtStart = NowNs(CLOCK_PROCESS_CPUTIME_ID);
        wallAtStart = NowNs();
    });
    QTimer::singleShot(2500 + seconds * 1000, [&] {
        std::int64_t cpu = 0, wall = 0;
        std::vector<std::int64_t> starts;
        {
            std::lock_guard guard(turns.recordLock);
            turns.recording = false;
            cpu = NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpuAtStart;
            wall = NowNs() - wallAtStart;
            starts = turns.startsNs;
        }
        const std::size_t n = starts.size();
        const double pace =
            n > 1 ? double(n - 1) * 1e9 / double(starts.back() - starts.front()) : 0;
        std::printf(
            "RESULT {\"turns\": %zu, \"pace_per_s\": %.6g, \"cpu_ms\": %.6g, \"wall_s\": %.6g, "
            "\"cpu_ms_per_turn\": %.6g}\n",
            n, pace, double(cpu) / 1e6, double(wall) / 1e9,
            n > 0 ? double(cpu) / 1e6 / double(n) : 0.0);
        std::fflush(stdout);
        turns.stop = true;
        turns.turn.fetch_add(2);
        syscall(SYS_futex, reinterpret_cast<int*>(&turns.turn), FUTEX_WAKE, INT_MAX, nullptr,
                nullptr, 0);
        QCoreApplication::quit();
    });
    QApplication::exec();
    // A worker may be waiting for the UI thread to append its line: the
    // loop's end would leave it there, so it ends with the process.
    std::fflush(stdout);
    _exit(0);
}

int Buttons() {
    QWidget window;
    window.setWindowTitle(QStringLiteral("peer"));
    window.setGeometry(220, 102, 445, 392);
    const char* captions[] = {"start", "stop", "close"};
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(QString::fromLatin1(captions[i]), &window);
        button->setGeometry(232, 48 * i, 75, 41);
        if (i == 2) QObject::connect(button, &QPushButton::clicked, &window, &QWidget::close);
    }
    window.show();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "turns") == 0) {
        return TakeTurns(std::max(1, std::atoi(argv[2])));
    }
    if (argc >= 2 && std::strcmp(argv[1], "buttons") == 0) return Buttons();
    std::fprintf(stderr, "usage: peer_window turns SECONDS | buttons\n");
    return 2;
}
