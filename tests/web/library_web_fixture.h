#pragma once
// The web handlers over a real service record and control layer, a real
// command queue, and data, cache and configuration folders of their own in
// a temporary folder (so the library database, the art cache and the
// playlists are real files that start empty).
#include "control/ops_fixture.h"
#include "core/files.h"
#include "core/messages.h"
#include "library/library.h"
#include "web/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmo::webtest {

// An answer as one comparable record.
struct Answer {
    int status;
    std::string contentType;
    std::string body;
    bool operator==(const Answer&) const = default;
};

inline Answer answer(const web::Response& r) { return {r.status, r.contentType, r.body}; }
inline Answer text(int status, const std::string& message) {
    return {status, "text/plain; charset=utf-8", message + "\n"};
}
inline Answer okJson(const std::string& body) { return {200, "application/json", body + "\n"}; }
inline Answer noContent() { return {204, "", ""}; }

inline void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.status << " [" << a.contentType << "] " << ::testing::PrintToString(a.body);
}

inline web::Request request(std::string method, std::string target, std::string body = {}) {
    web::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    web::splitTarget(r);
    return r;
}

inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string payloadOf(const QueueCmd& c) {
    const auto* s = std::get_if<std::string>(&c.Payload);
    return s ? *s : "";
}

class WebFixture : public testing::OpsFixture {
protected:
    WebFixture() {
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        settings.MusicPaths.clear();
    }
    ~WebFixture() override {
        // Jobs still running (enrichment requests of queued paths) must
        // find the test's own folders, not the user's.
        pool.waitIdle();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
    }

    library::LibraryPtr db() { return library::openLibrary(); }

    // Makes the library file unusable: its content is not a database.
    void spoilLibrary() {
        std::filesystem::create_directories(dataDir());
        writeFileAtomic(dataDir() + "/library.db", std::string(8192, 'x'));
    }

    void setRoots(const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.MusicPaths.clear();
        for (const auto& p : paths) settings.MusicPaths.push_back({p, "local", ""});
    }

    // The commands sent, as (type, path) pairs.
    std::vector<std::pair<int32_t, std::string>> sent() {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& c : drain()) out.emplace_back(c.Type, payloadOf(c));
        return out;
    }
};

} // namespace velmo::webtest
