#pragma once
// A thin handle over one SQLite connection and its prepared statements.
// Every value from outside travels as a bound parameter, never as SQL text.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::library {

// A bytes value for a BLOB parameter. An empty Blob binds a zero-length blob,
// not NULL (the two differ to COALESCE and length()).
struct Blob {
    const void* data = nullptr;
    size_t size = 0;
};

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql);  // throws velmo::Error
    ~Stmt();
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;

    // Parameters are numbered from 1, as in SQL.
    Stmt& bind(int i, std::nullptr_t);
    Stmt& bind(int i, int64_t v);
    template <std::integral T>
    Stmt& bind(int i, T v) {
        return bind(i, static_cast<int64_t>(v));
    }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, Blob v);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, nullptr);
    }
    template <class... A>
    Stmt& bindAll(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // True when a row is ready, false when the statement is done.
    // Throws velmo::Error on failure.
    bool step();
    // Runs to the end; throws velmo::Error on failure.
    void run();

    bool isNull(int col) const;  // columns are numbered from 0
    int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    std::vector<uint8_t> blob(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* st_;
};

// One connection to the library database. Not shared between threads: every
// task opens its own (the write-ahead log and the busy time-out let several
// connections use the file at once).
class Library {
public:
    Library(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }

    // Runs one statement with its parameters to the end. Most library writes
    // ignore their errors by design, so failure is a false return, not a throw.
    template <class... A>
    bool exec(std::string_view sql, const A&... args) noexcept {
        try {
            Stmt s(db_, sql);
            s.bindAll(args...);
            s.run();
            return true;
        } catch (...) {
            return false;
        }
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;
    const std::string& file() const { return file_; }
    sqlite3* raw() const { return db_; }

private:
    sqlite3* db_;
    std::string file_;
};

using LibraryPtr = std::unique_ptr<Library>;

} // namespace velmo::library
