#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Lets the owner of a step call off the requests and runs it started once nobody waits for
// their results any more (a disconnect during a connect): they end at once instead of holding
// on to sockets, ports and the bootstrap queue until their own time limits.
class Cancellation {
public:
    bool cancelled() const { return m_cancelled; }
    // Runs every hook once, in the order they were added; later cancels do nothing.
    void cancel() {
        if (m_cancelled)
            return;
        m_cancelled = true;
        for (const std::function<void()>& hook : std::exchange(m_hooks, {}))
            hook();
    }
    // `hook` runs on cancel (at once when that has happened already). It may run after whatever
    // it refers to has gone: capture weak references.
    void onCancel(std::function<void()> hook) {
        if (m_cancelled)
            hook();
        else
            m_hooks.push_back(std::move(hook));
    }

private:
    bool m_cancelled = false;
    std::vector<std::function<void()>> m_hooks;
};

// Empty: the step cannot be called off.
using CancelToken = std::shared_ptr<Cancellation>;

inline bool isCancelled(const CancelToken& token) {
    return token && token->cancelled();
}
