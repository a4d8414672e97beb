// The window registry behind PostMessageA.
#include <cstdint>
#include <unordered_map>

#include "internal.h"
#include "win32_layer.h"

namespace {

struct WindowRegistry {
    // Held while a sink takes a message, so that UnregisterWindow returns
    // only once no Post to the window is in progress.
    std::mutex lock;
    std::uint64_t next = 0x10000;
    std::unordered_map<std::uint64_t, WindowMessageSink*> sinks;
};

WindowRegistry& Registry() {
    static WindowRegistry* registry = new WindowRegistry;  // outlives exiting threads
    return *registry;
}

std::uint64_t Key(HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

}  // namespace

HWND RegisterWindow(WindowMessageSink* sink) {
    WindowRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    const std::uint64_t value = registry.next;
    registry.next += 2;
    registry.sinks.emplace(value, sink);
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value));
}

void UnregisterWindow(HWND hWnd) {
    WindowRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.sinks.erase(Key(hWnd));
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WindowRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    const auto it = registry.sinks.find(Key(hWnd));
    if (it == registry.sinks.end()) {
        return win32_internal::Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    it->second->Post(Msg, wParam, lParam);
    return TRUE;
}
