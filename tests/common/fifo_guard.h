#pragma once
// Named pipes as the bad input they are: whatever is handed one must refuse
// it at once instead of waiting for a writer that never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <unistd.h>

namespace velmo::testing {

// Runs fn on a thread of its own and returns the text of what it threw, or
// "(no error)". When fn is still running after 10 s it is blocked on the
// pipe: a writer opened and closed again releases it (so the test ends),
// and the test fails.
inline std::string errorOnFifo(const std::string& fifo, const std::function<void()>& fn) {
    auto result = std::async(std::launch::async, [fn] {
        try {
            fn();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting on the named pipe " << fifo << " after 10 s";
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
    }
    return result.get();
}

} // namespace velmo::testing
