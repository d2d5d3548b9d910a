# _sqlite3: connections, cursors, statements, rows, user functions, hooks and blobs over the system
# SQLite library (libsqlite3).
set(TALVO_SQLITE_DIR ${CMAKE_SOURCE_DIR}/Modules/_sqlite3)
talvo_add_module(_sqlite3
  SOURCES ${TALVO_SQLITE_DIR}/module.cpp
          ${TALVO_SQLITE_DIR}/connection.cpp
          ${TALVO_SQLITE_DIR}/cursor.cpp
          ${TALVO_SQLITE_DIR}/statement.cpp
          ${TALVO_SQLITE_DIR}/row.cpp
          ${TALVO_SQLITE_DIR}/functions.cpp
          ${TALVO_SQLITE_DIR}/control.cpp
          ${TALVO_SQLITE_DIR}/blob.cpp
  LIBS sqlite3)
