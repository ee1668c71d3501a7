/*
 * Implements the statement and connection handles over the SQLite C API. A Stmt is prepared in its
 * constructor, given its parameters by bind, advanced by step or run, and read column by column
 * while a row is ready. SQLite error codes from preparing, binding and stepping become
 * velmo::Error through fail, which takes the text from the connection.
 */
#include "library/db.h"

#include "core/error.h"

#include <sqlite3.h>

namespace velmo::library {

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

} // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db), st_(nullptr) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
        // A destructor does not run for an object whose constructor throws, so the handle is
        // released here.
        sqlite3_finalize(st_);
        st_ = nullptr;
        fail(db, "prepare");
    }
    // SQL holding only blanks or comments prepares without error but yields no statement.
    if (!st_) throw Error("prepare: empty statement");
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

// Clearing the source leaves its destructor nothing to finalize, so the statement is freed once.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

Stmt& Stmt::bind(int i, std::nullptr_t) {
    if (sqlite3_bind_null(st_, i) != SQLITE_OK) fail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int i, int64_t v) {
    if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    if (sqlite3_bind_double(st_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
    // A null data pointer would bind NULL; an empty text must stay a text.
    const char* p = v.data() ? v.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so a temporary may be bound.
    if (sqlite3_bind_text64(st_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail(db_, "bind");
    return *this;
}

Stmt& Stmt::bind(int i, Blob v) {
    int rc = v.size == 0 ? sqlite3_bind_zeroblob(st_, i, 0)
                         : sqlite3_bind_blob64(st_, i, v.data, v.size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(db_, "bind");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
}

void Stmt::run() {
    while (step()) {
    }
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    // The size is asked for after the text, because fetching text may convert the value and change
    // its length.
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Stmt::blob(int col) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// sqlite3_close_v2 puts off the real close until outstanding statements are finalized.
Library::~Library() { sqlite3_close_v2(db_); }

int64_t Library::changes() const { return sqlite3_changes64(db_); }

} // namespace velmo::library
