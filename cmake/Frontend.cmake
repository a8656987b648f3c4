# The desktop program's web page: built from frontend/ by Vite (from the npm packages of the
# committed lock file, installed by scripts/setup) and embedded with cmake/EmbedFolder.cmake.
#
# lumect_page(<name> CONFIG <vite config in frontend/> NAMESPACE <ns> FUNCTION <fn> OUT_VAR <var>)
# builds the page into the build tree and sets <var> to the generated source that defines
#   std::optional<std::string_view> <ns>::<fn>(std::string_view path);
# Add that source to the one target that serves the page. The page build is a custom command of
# its own, so it runs beside the C++ compiles and only the link waits for it.
find_program(NODE_PROGRAM node REQUIRED)
set(LUMECT_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
if(NOT EXISTS ${LUMECT_FRONTEND_DIR}/node_modules/vite/bin/vite.js)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup (npm ci in frontend/)")
endif()

function(lumect_page name)
  cmake_parse_arguments(P "" "CONFIG;NAMESPACE;FUNCTION;OUT_VAR" "" ${ARGN})
  set(fe ${LUMECT_FRONTEND_DIR})
  set(outdir ${CMAKE_BINARY_DIR}/frontend/${name})
  set(src ${CMAKE_BINARY_DIR}/frontend/${name}_assets.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${fe}/src/* ${fe}/demo/* ${fe}/public/*)
  list(FILTER inputs EXCLUDE REGEX "\\.test\\.ts$")
  list(APPEND inputs ${fe}/index.html ${fe}/package-lock.json ${fe}/${P_CONFIG} ${fe}/tsconfig.json)
  add_custom_command(OUTPUT ${src}
    COMMAND ${NODE_PROGRAM} node_modules/vite/bin/vite.js build --config ${P_CONFIG}
      --outDir ${outdir} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DEMBED_DIR=${outdir} -DEMBED_OUT=${src}
      -DEMBED_NAMESPACE=${P_NAMESPACE} -DEMBED_FUNCTION=${P_FUNCTION}
      -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFolder.cmake
    WORKING_DIRECTORY ${fe}
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedFolder.cmake
    COMMENT "Building the web page ${name}"
    VERBATIM)
  set_source_files_properties(${src} PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON
    SKIP_UNITY_BUILD_INCLUSION ON)
  set(${P_OUT_VAR} ${src} PARENT_SCOPE)
endfunction()
