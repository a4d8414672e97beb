#include "workers.h"

std::atomic<int> CurrentOwner{0};

void ControlBlock::CountStartedWorker(int Number) {
    ByNumber[Number - 1].Started.fetch_add(1, std::memory_order_relaxed);
}

// Start and stop both run on the UI thread, so no start is half done here:
// every worker counted has been made, and every worker made has been counted.
void ControlBlock::RequestStop() {
    for (WorkersOfNumber& Workers : ByNumber) {
        Workers.StopBelow.store(Workers.Started.load(std::memory_order_relaxed),
                                std::memory_order_release);
    }
}

std::uint64_t ControlBlock::TakePlace(int Number) {
    return ByNumber[Number - 1].Placed.fetch_add(1, std::memory_order_relaxed);
}

bool ControlBlock::StopRequested(int Number, std::uint64_t Place) const {
    return Place < ByNumber[Number - 1].StopBelow.load(std::memory_order_acquire);
}
