// Native peer of the SQLite benchmark: inserts the same rows through one
// prepared statement in one transaction and reads them back into a vector
// of records, timing each half. Prints "<insert seconds> <read seconds>".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Record {
    long long a;
    std::string b;
    double c;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Accepts the three codes that mean success, as a step returns SQLITE_DONE or SQLITE_ROW rather
// than SQLITE_OK. Anything else ends the process with the connection's message.
void check(int rc, sqlite3 *db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::vector<Record> data;
    // The rows are built before the clock starts, so formatting and allocating them is not counted
    // as insert time.
    data.reserve(rows);
    char text[32];
    for (long i = 0; i < rows; i++) {
        std::snprintf(text, sizeof text, "row %016ld", i);
        data.push_back({i, text, i * 0.25});
    }
    sqlite3 *db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    check(sqlite3_exec(db, "create table t(a integer, b text, c real)", nullptr, nullptr, nullptr), db);

    auto t = std::chrono::steady_clock::now();
    // Without an explicit transaction each insert would commit on its own. Preparing the statement
    // and the commit both count towards the insert time.
    check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), db);
    sqlite3_stmt *insert = nullptr;
    check(sqlite3_prepare_v2(db, "insert into t values (?, ?, ?)", -1, &insert, nullptr), db);
    for (const Record &r : data) {
        sqlite3_bind_int64(insert, 1, r.a);
        // Parameters are numbered from 1, while the result columns below start at 0.
        // SQLITE_TRANSIENT has SQLite take its own copy of the text, and the explicit length
        // spares it the search for a terminator.
        sqlite3_bind_text(insert, 2, r.b.data(), (int)r.b.size(), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, r.c);
        check(sqlite3_step(insert), db);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db);
    double insert_time = seconds_since(t);

    t = std::chrono::steady_clock::now();
    // Nothing is reserved here, so the vector's growth is part of the read time.
    std::vector<Record> back;
    sqlite3_stmt *select = nullptr;
    check(sqlite3_prepare_v2(db, "select a, b, c from t", -1, &select, nullptr), db);
    // An error ends this loop just as the last row does; the row count checked below tells a short
    // read apart.
    while (sqlite3_step(select) == SQLITE_ROW) {
        // SQLite's text pointer lasts only until the next step, so the record takes its own
        // string.
        back.push_back({sqlite3_column_int64(select, 0),
                        std::string((const char *)sqlite3_column_text(select, 1), sqlite3_column_bytes(select, 1)),
                        sqlite3_column_double(select, 2)});
    }
    sqlite3_finalize(select);
    double read_time = seconds_since(t);
    if ((long)back.size() != rows) {
        std::fprintf(stderr, "read %zu rows\n", back.size());
        return 1;
    }
    sqlite3_close(db);
    std::printf("%f %f\n", insert_time, read_time);
    return 0;
}
