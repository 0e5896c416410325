# Writes OUTPUT, a C++ source that holds the league's schema migrations:
# MIGRATIONS_DIR/<database>/NNN_name.sql, for the databases sqlite and
# postgresql, in the order of their numbers (see league_server/store/migrations.h).
# Run as `cmake -DMIGRATIONS_DIR=... -DOUTPUT=... -P embed_migrations.cmake`.
set(text "// Generated from ${MIGRATIONS_DIR} by cmake/embed_migrations.cmake.\n")
string(APPEND text "#include \"migrations.h\"\n\nnamespace vek::league {\nnamespace {\n")
foreach(database sqlite postgresql)
  file(GLOB files "${MIGRATIONS_DIR}/${database}/*.sql")
  list(SORT files COMPARE NATURAL)
  string(APPEND text "\nconst Migration ${database}_list[] = {\n")
  set(previous 0)
  foreach(file ${files})
    get_filename_component(name "${file}" NAME)
    if(NOT name MATCHES "^0*([1-9][0-9]*)_[a-z0-9_]+\\.sql$")
      message(FATAL_ERROR "${file}: a migration is named NNN_name.sql")
    endif()
    set(version "${CMAKE_MATCH_1}")
    math(EXPR expected "${previous} + 1")
    if(NOT version EQUAL expected)
      message(FATAL_ERROR "${file}: migration ${expected} expected")
    endif()
    set(previous ${version})
    file(READ "${file}" sql)
    if(sql MATCHES "\\)vek_sql\"")
      message(FATAL_ERROR "${file} holds the raw string's delimiter")
    endif()
    string(APPEND text "    {${version}, \"${name}\", R\"vek_sql(${sql})vek_sql\"},\n")
  endforeach()
  if(previous EQUAL 0)
    message(FATAL_ERROR "no migrations in ${MIGRATIONS_DIR}/${database}")
  endif()
  string(APPEND text "};\n")
endforeach()
string(APPEND text "\n}  // namespace\n
std::span<const Migration> sqlite_migrations() { return sqlite_list; }
std::span<const Migration> postgresql_migrations() { return postgresql_list; }

}  // namespace vek::league\n")
# Rewritten only when it changes, so that an unchanged schema compiles nothing.
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
