/*
 * Runs library tests against real files and a real SQLite database under a throwaway root. LibTest
 * sets the environment in SetUp, so a test has to open the library after that, and TearDown
 * deletes the tree. Log lines arrive through a hook that appends to one mutex-guarded global list,
 * emptied in SetUp and read back by logs() and logged(). cell() and track() run their own SQL on
 * the raw handle, so a stored value is checked without going through the library's loading code.
 */
#pragma once
// Shared set-up of the library tests: a fresh data and cache folder per test
// (through the XDG variables the daemon reads), the fixture folder, a log
// recorder, and a direct view of stored cells.
#include "core/log.h"
#include "core/settings.h"
#include "library/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace velmo::libtest {

// An unset variable fails the test but does not stop it; the path then falls back to "." so that
// no string is built from a null pointer.
inline std::string fixture(const std::string& name) {
    const char* dir = std::getenv("VELMO_FIXTURES");
    EXPECT_NE(dir, nullptr) << "VELMO_FIXTURES is not set";
    return std::string(dir ? dir : ".") + "/" + name;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE returns from this helper only: the test is marked as failed, but the caller runs on.
inline void writeAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

// Sets access and modification time alike, with zero nanoseconds, so a time stored in whole
// seconds matches exactly.
inline void setMtime(const std::string& path, int64_t sec) {
    struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Log lines seen during the current test, without their time stamps.
inline std::mutex gLogMu;
inline std::vector<std::string> gLogs;
inline void recordLog(const std::string& line) {
    std::lock_guard<std::mutex> g(gLogMu);
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters; a line of 20 or fewer is kept whole.
    std::string s = line.size() > 20 ? line.substr(20) : line;  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    gLogs.push_back(s);
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/velmo-libtest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        {
            std::lock_guard<std::mutex> g(gLogMu);
            gLogs.clear();
        }
        setLogHook(recordLog);
    }
    void TearDown() override {
        setLogHook(nullptr);
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Returns a copy taken under the lock, so callers can loop over it while other threads still
    // log.
    std::vector<std::string> logs() const {
        std::lock_guard<std::mutex> g(gLogMu);
        return gLogs;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : logs())
            if (l == line) return true;
        return false;
    }
    // A new file under the test folder (parents created).
    std::string file(const std::string& rel, const std::string& data = "audio") const {
        std::string p = root_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        writeAll(p, data);
        return p;
    }
    std::string dbFile() const { return dataDir() + "/library.db"; }

    std::string root_;
};

// One stored value as text: "NULL", the number, the text, or "blob:N".
inline std::string cell(library::Library& db, const std::string& table, const std::string& column,
                        const std::string& where, const std::string& key) {
    sqlite3_stmt* st = nullptr;
    // Names cannot be bound in SQL, so they are pasted in, which also lets column be a whole
    // expression. The key is bound, so quotes in a path do no harm.
    const std::string sql = "SELECT " + column + " FROM " + table + " WHERE " + where + "=?";
    if (sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // Stays in place when nothing matches, which keeps a missing row apart from a stored NULL.
    // Just the first matching row is read.
    std::string out = "no row";
    if (sqlite3_step(st) == SQLITE_ROW) {
        switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL: out = "NULL"; break;
        case SQLITE_INTEGER: out = std::to_string(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT: {
            char buf[64];
            // Six significant digits turn a stored -10.8 into "-10.8" without a tail of rounding
            // digits.
            std::snprintf(buf, sizeof buf, "%g", sqlite3_column_double(st, 0));
            out = buf;
            break;
        }
        case SQLITE_BLOB: out = "blob:" + std::to_string(sqlite3_column_bytes(st, 0)); break;
        default: out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    }
    sqlite3_finalize(st);
    return out;
}

inline std::string track(library::Library& db, const std::string& column, const std::string& path) {
    return cell(db, "tracks", column, "path", path);
}

inline bool execSql(library::Library& db, const std::string& sql) {
    return sqlite3_exec(db.raw(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace velmo::libtest
