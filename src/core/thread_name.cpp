#include "core/thread_name.h"

#include "core/log.h"

#include <pthread.h>

#include <cstring>

namespace velmo {

void setThreadName(std::string_view name) {
    const std::string cut(name.substr(0, kThreadNameMax));
    // The thread runs on unnamed, which only the person looking at it sees.
    if (int e = pthread_setname_np(pthread_self(), cut.c_str()); e != 0)
        logWarn("threads: cannot name a thread \"{}\": {}", cut, std::strerror(e));
}

std::string threadName() {
    char buf[kThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

} // namespace velmo
