# The libraries that every run of the programs loads are linked from their archives where Debian
# ships one. Each shared library costs every start its mapping, its relocations and the pages
# they dirty: on the machines this runs on, half a millisecond to a millisecond each. libstdc++,
# libm and libgcc_s stay shared. Libraries loaded on first use (curl, the archive, PDF and syntax
# libraries) are not linked at all, nor is libcrypto (four milliseconds shared, three from its
# archive, for two digests that base/digest.cpp computes itself).
#
# Targets: lumect::re2, lumect::yaml_cpp, lumect::gumbo, lumect::cmark_gfm (with its extensions),
# lumect::utf8proc, lumect::toml (header-only), lumect::fmt (its compiled part is built into the
# base package), ZLIB::ZLIB, and OpenSSL::SSL and OpenSSL::Crypto for the tests' TLS server.

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
# A build folder configured before kept the shared libraries' paths in its cache.
foreach(v OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE)
  if(DEFINED CACHE{${v}} AND NOT "$CACHE{${v}}" MATCHES "\\.a$")
    unset(${v} CACHE)
  endif()
endforeach()

function(lumect_static_library target archive)
  find_library(_lumect_archive_${archive} NAMES ${archive} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_lumect_archive_${archive}}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

lumect_static_library(lumect::re2 libre2.a Threads::Threads)
lumect_static_library(lumect::yaml_cpp libyaml-cpp.a)
lumect_static_library(lumect::gumbo libgumbo.a)
lumect_static_library(lumect::cmark_gfm_core libcmark-gfm.a)
lumect_static_library(lumect::cmark_gfm libcmark-gfm-extensions.a lumect::cmark_gfm_core)
lumect_static_library(lumect::utf8proc libutf8proc.a)

# toml++ is a header library that Debian also builds as a shared one.
add_library(lumect_toml INTERFACE)
add_library(lumect::toml ALIAS lumect_toml)
target_include_directories(lumect_toml SYSTEM INTERFACE
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(lumect_toml INTERFACE TOML_HEADER_ONLY=1)

# fmt's headers without its shared library: base/fmt_compiled.cpp holds what the library would.
add_library(lumect_fmt INTERFACE)
add_library(lumect::fmt ALIAS lumect_fmt)
target_include_directories(lumect_fmt SYSTEM INTERFACE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
