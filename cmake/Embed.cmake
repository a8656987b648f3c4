# lumect_embed_texts(<target> NAMESPACE <namespace> FUNCTION <name> DIR <folder> [GLOB <pattern>]
#                   [LIST_FUNCTION <name>])
#
# Embeds the files of a folder (by default *.md) into the target: a source generated at build
# time defines, in the namespace,
#
#   std::optional<std::string_view> <name>(std::string_view fileName);
#
# which gives a file's bytes by its name within the folder ("intro.md"), or nullopt for a name
# that was not embedded, and, with LIST_FUNCTION,
#
#   std::span<const std::string_view> <list name>();
#
# the names of the embedded files in byte order. The caller declares them in a header of its own. Editing a
# file regenerates the source; adding or removing one re-runs the configuration (the folder is
# globbed with CONFIGURE_DEPENDS).
#
# The same file is the generator: run in script mode (cmake -P) with EMBED_OUT, EMBED_NAMESPACE,
# EMBED_FUNCTION, EMBED_DIR and EMBED_GLOB (and EMBED_LIST_FUNCTION when wanted) set, it writes
# the source.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUT)
  file(GLOB _files RELATIVE ${EMBED_DIR} ${EMBED_DIR}/${EMBED_GLOB})
  list(SORT _files)
  set(_src "// Generated from ${EMBED_DIR} at build time; do not edit.\n")
  string(APPEND _src "#include <optional>\n#include <span>\n#include <string_view>\n\n")
  # The data sits in a namespace named after the function, so that several embedded folders of
  # one target can share a unity batch.
  set(_data "${EMBED_FUNCTION}_data")
  string(APPEND _src "namespace ${EMBED_NAMESPACE} {\nnamespace ${_data} {\nnamespace {\n\n")
  set(_table "")
  set(_names "")
  set(_i 0)
  foreach(_f IN LISTS _files)
    file(READ ${EMBED_DIR}/${_f} _hex HEX)
    string(LENGTH "${_hex}" _len)
    math(EXPR _size "${_len} / 2")
    # Sixteen bytes a line; a trailing zero keeps the array valid for an empty file.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REPEAT "0x[0-9a-f][0-9a-f]," 16 _line)
    string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
    string(APPEND _src "const unsigned char kData${_i}[] = {\n    ${_bytes}0x00};\n\n")
    string(APPEND _table
      "    {\"${_f}\", std::string_view(reinterpret_cast<const char*>(kData${_i}), ${_size})},\n")
    string(APPEND _names "    \"${_f}\",\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  string(APPEND _src "struct Entry {\n  std::string_view name;\n  std::string_view data;\n};\n\n")
  string(APPEND _src "const Entry kEntries[] = {\n${_table}    {\"\", {}},\n};\n\n")
  if(EMBED_LIST_FUNCTION)
    string(APPEND _src "const std::string_view kNames[] = {\n${_names}    \"\",\n};\n\n")
  endif()
  string(APPEND _src "}  // namespace\n}  // namespace ${_data}\n\n")
  string(APPEND _src "std::optional<std::string_view> ${EMBED_FUNCTION}(std::string_view fileName) {\n")
  string(APPEND _src "  for (const ${_data}::Entry& e : ${_data}::kEntries) {\n")
  string(APPEND _src "    if (!e.name.empty() && e.name == fileName) return e.data;\n  }\n")
  string(APPEND _src "  return std::nullopt;\n}\n\n")
  if(EMBED_LIST_FUNCTION)
    # The last name is the empty sentinel that keeps the array valid for an empty folder.
    string(APPEND _src "std::span<const std::string_view> ${EMBED_LIST_FUNCTION}() {\n")
    string(APPEND _src "  return std::span<const std::string_view>(${_data}::kNames, ${_i});\n}\n\n")
  endif()
  string(APPEND _src "}  // namespace ${EMBED_NAMESPACE}\n")
  file(WRITE ${EMBED_OUT} "${_src}")
  return()
endif()

function(lumect_embed_texts target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;DIR;GLOB;LIST_FUNCTION" "" ${ARGN})
  if(NOT E_NAMESPACE OR NOT E_FUNCTION OR NOT E_DIR)
    message(FATAL_ERROR "lumect_embed_texts: NAMESPACE, FUNCTION and DIR are required")
  endif()
  if(NOT E_GLOB)
    set(E_GLOB "*.md")
  endif()
  file(GLOB inputs CONFIGURE_DEPENDS ${E_DIR}/${E_GLOB})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${target}_${E_FUNCTION}.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DEMBED_OUT=${out} -DEMBED_NAMESPACE=${E_NAMESPACE}
            -DEMBED_FUNCTION=${E_FUNCTION} -DEMBED_DIR=${E_DIR} -DEMBED_GLOB=${E_GLOB}
            -DEMBED_LIST_FUNCTION=${E_LIST_FUNCTION} -P ${script}
    DEPENDS ${inputs} ${script}
    COMMENT "Embedding ${E_DIR}/${E_GLOB}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${out})
endfunction()
