# Shared build helpers: dependencies, warnings, precompiled headers, tests.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(simdjson REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
if(KESTRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Warnings for our own targets.
function(kestrune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(KESTRUNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Boost.Asio/Beast are heavy: targets that include them use a shared precompiled header.
add_library(kestrune_asio INTERFACE)
target_link_libraries(kestrune_asio INTERFACE Boost::boost Boost::url OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(kestrune_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

function(kestrune_asio_pch target)
  target_link_libraries(${target} PUBLIC kestrune_asio)
  target_precompile_headers(${target} PRIVATE
    <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp> <boost/beast/ssl.hpp> <boost/url.hpp>)
endfunction()

# kestrune_library(name SOURCES ... DEPS ...): a library of one area, headers under include/.
function(kestrune_library name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kestrune_warnings(${name})
  if(ARG_ASIO)
    kestrune_asio_pch(${name})
  endif()
endfunction()

# kestrune_test(name SOURCES ... DEPS ... [WRAPPER cmd...] [GTK]): a GoogleTest binary registered
# with CTest, labelled "gtk" when it needs a display (GTK) and "core" otherwise.
function(kestrune_test name)
  if(NOT KESTRUNE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GTK" "" "SOURCES;DEPS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  kestrune_warnings(${name})
  if(ARG_WRAPPER)
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(ARG_GTK)
    kestrune_test_label(${name} gtk)
  else()
    kestrune_test_label(${name} core)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# kestrune_test_label(name core|gtk): labels a test, and in a sanitizer build gives it its
# suppressions: under ASan a "gtk" test ignores the memory GTK's own libraries hold at exit;
# under TSan a "core" test ignores what happens inside GLib's and libsecret's own threads.
function(kestrune_test_label name label)
  set_tests_properties(${name} PROPERTIES LABELS ${label})
  if(label STREQUAL "gtk" AND KESTRUNE_SANITIZE STREQUAL "address")
    set(_options "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp")
  elseif(label STREQUAL "core" AND KESTRUNE_SANITIZE STREQUAL "thread")
    set(_options "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
  else()
    return()
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_options}")
endfunction()

# QUIC: ngtcp2 with its GnuTLS crypto helper, for the QUIC alert feed and the simulator's endpoint.
# 1.0 or later: 0.x never releases the streams a server opens, so memory grows with every alert.
pkg_check_modules(KESTRUNE_QUIC QUIET IMPORTED_TARGET
  libngtcp2>=1.0 libngtcp2_crypto_gnutls>=1.0 gnutls)
if(NOT KESTRUNE_QUIC_FOUND)
  pkg_check_modules(KESTRUNE_NGTCP2_ANY QUIET libngtcp2)
  if(KESTRUNE_NGTCP2_ANY_FOUND)
    set(_found "ngtcp2 ${KESTRUNE_NGTCP2_ANY_VERSION} is installed")
  else()
    set(_found "ngtcp2 is not installed")
  endif()
  message(FATAL_ERROR
    "QUIC needs ngtcp2 >= 1.0 with its GnuTLS crypto helper, and GnuTLS; ${_found}. "
    "Install libngtcp2-dev, libngtcp2-crypto-gnutls-dev and libgnutls28-dev: on Debian 12 from "
    "bookworm-backports (apt-get install -t bookworm-backports libngtcp2-dev "
    "libngtcp2-crypto-gnutls-dev), which ./scripts/setup.sh enables; or point PKG_CONFIG_PATH "
    "at another installation.")
endif()
message(STATUS "QUIC: ngtcp2 ${KESTRUNE_QUIC_libngtcp2_VERSION}")
