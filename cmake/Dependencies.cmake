# Every dependency comes from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)

# SOCI ships no CMake package on Debian 12: locate its core and back ends by hand.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_path(MARIADB_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb mysql REQUIRED)
foreach(part core sqlite3 postgresql mysql)
  find_library(SOCI_${part}_LIBRARY NAMES soci_${part} REQUIRED)
endforeach()
add_library(vaxo_soci INTERFACE)
target_include_directories(vaxo_soci SYSTEM INTERFACE ${SOCI_INCLUDE_DIR} ${PostgreSQL_INCLUDE_DIRS} ${MARIADB_INCLUDE_DIR})
target_link_libraries(vaxo_soci INTERFACE
  ${SOCI_core_LIBRARY} ${SOCI_sqlite3_LIBRARY} ${SOCI_postgresql_LIBRARY} ${SOCI_mysql_LIBRARY}
  SQLite::SQLite3 PostgreSQL::PostgreSQL ${CMAKE_DL_LIBS})

find_library(MAGIC_LIBRARY NAMES magic REQUIRED)
find_path(MAGIC_INCLUDE_DIR magic.h REQUIRED)
add_library(vaxo_magic INTERFACE)
target_include_directories(vaxo_magic SYSTEM INTERFACE ${MAGIC_INCLUDE_DIR})
target_link_libraries(vaxo_magic INTERFACE ${MAGIC_LIBRARY})

# The Drive plug-in's presentation reader: zip archives and XML parts.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# The Gmail plug-in composes outgoing messages with GMime 3. Its headers (and GLib's) are given
# only to the sources that use them (VAXO_GMIME_COMPILE_OPTIONS, a plain variable of the top
# folder, seen by every folder below): the flags of every other source stay as they were. The
# flags are made afresh on each configure, never appended to a cached value, so configuring
# again changes no compile line (the Makefile generator rebuilds every object of a target whose
# per-source flags changed).
pkg_check_modules(GMIME REQUIRED gmime-3.0)
unset(VAXO_GMIME_COMPILE_OPTIONS CACHE)  # the cached form of earlier build folders
set(VAXO_GMIME_COMPILE_OPTIONS "")
foreach(dir ${GMIME_INCLUDE_DIRS})
  list(APPEND VAXO_GMIME_COMPILE_OPTIONS -isystem ${dir})
endforeach()
# The Docs plug-in edits the WordprocessingML of converted .docx files (namespace-aware DOM, XPath).
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

add_library(vaxo_boost_net INTERFACE)
target_link_libraries(vaxo_boost_net INTERFACE Boost::system Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(vaxo_boost_net INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

if(VAXO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VAXO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
