# The API document viewer's static files (npm package swagger-ui-dist, pinned in package.json and
# package-lock.json, installed into node_modules by scripts/deps.sh) are embedded into the binary
# by cmake/embed.cmake, as bridge::docs::swagger::Files().
#
# Included from a CMakeLists.txt after cmake/embed.cmake: zavo_embed_swagger(<target>).

set(ZAVO_SWAGGER_FILES
  swagger-ui.css
  swagger-ui-bundle.js
  swagger-ui-standalone-preset.js
  favicon-16x16.png
  favicon-32x32.png
  oauth2-redirect.html
  oauth2-redirect.js)

function(zavo_embed_swagger target)
  set(dir "${PROJECT_SOURCE_DIR}/node_modules/swagger-ui-dist")
  foreach(name ${ZAVO_SWAGGER_FILES})
    if(NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "The API document viewer's files are missing (${dir}/${name}). "
        "Install them with scripts/deps.sh (npm ci --ignore-scripts in ${PROJECT_SOURCE_DIR}).")
    endif()
  endforeach()
  zavo_embed_files(${target} bridge::docs::swagger "${dir}" ${ZAVO_SWAGGER_FILES})
endfunction()
