# lumect_embed_folder(<target> FUNCTION <name> DIR <folder> NAMESPACE <namespace>)
#   is not a function: the build runs this file in script mode after the page build, with
#   EMBED_DIR (the built folder), EMBED_OUT (a C++ source), EMBED_NAMESPACE and EMBED_FUNCTION.
#
# The source it writes defines, in the namespace,
#
#   std::optional<std::string_view> <function>(std::string_view path);
#
# giving a file of the folder by its relative path ("assets/index-3f2a.js"). The bytes are pulled
# in by the assembler (.incbin), so a large page costs the compiler nothing; each file's MD5 is
# part of its symbol, so a changed file changes the source and no compiler cache serves old bytes.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  message(FATAL_ERROR "EmbedFolder.cmake runs in script mode")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${EMBED_DIR} ${EMBED_DIR}/*)
list(SORT _files)
set(_asm "")
set(_decl "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(MD5 ${EMBED_DIR}/${_f} _md5)
  set(_sym "lumect_${EMBED_FUNCTION}_${_i}_${_md5}")
  set(_path "${EMBED_DIR}/${_f}")
  string(REPLACE "\\" "\\\\\\\\" _path "${_path}")
  string(REPLACE "\"" "\\\\\\\"" _path "${_path}")
  string(APPEND _asm "    \".balign 16\\n\"\n    \".globl ${_sym}\\n.hidden ${_sym}\\n${_sym}:\\n\"\n")
  string(APPEND _asm "    \".incbin \\\"${_path}\\\"\\n\"\n")
  string(APPEND _asm "    \".globl ${_sym}_end\\n.hidden ${_sym}_end\\n${_sym}_end:\\n\"\n")
  string(APPEND _decl "extern \"C\" const char ${_sym}[];\nextern \"C\" const char ${_sym}_end[];\n")
  string(APPEND _table "    {\"${_f}\", ${_sym}, ${_sym}_end},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_src "// Generated from ${EMBED_DIR} at build time; do not edit.\n")
string(APPEND _src "#include <optional>\n#include <string_view>\n\n")
string(APPEND _src "__asm__(\n    \".section .rodata\\n\"\n${_asm}    \".previous\\n\");\n\n")
string(APPEND _src "${_decl}\nnamespace ${EMBED_NAMESPACE} {\nnamespace {\n")
string(APPEND _src "struct Entry {\n  const char* name;\n  const char* begin;\n  const char* end;\n};\n")
string(APPEND _src "const Entry kEntries[] = {\n${_table}    {nullptr, nullptr, nullptr},\n};\n}  // namespace\n\n")
string(APPEND _src "std::optional<std::string_view> ${EMBED_FUNCTION}(std::string_view path) {\n")
string(APPEND _src "  for (const Entry& e : kEntries) {\n")
string(APPEND _src "    if (e.name && path == e.name) return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));\n")
string(APPEND _src "  }\n  return std::nullopt;\n}\n\n}  // namespace ${EMBED_NAMESPACE}\n")
# Written whole and renamed, so a stopped build leaves no half source behind.
set(_tmp "${EMBED_OUT}.tmp")
file(WRITE ${_tmp} "${_src}")
file(RENAME ${_tmp} ${EMBED_OUT})
