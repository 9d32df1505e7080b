# Shared settings for every binary of the product.

# Warnings for our own code only; dependencies keep their own flags.
function(sorvel_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    -Wno-missing-field-initializers -Werror=return-type -Werror=format-security)
endfunction()

# A plug-in module: a DLL in kiv-plugins/64bit, its data in data/kiv-plugins/<name>.
function(sorvel_add_plugin name)
  cmake_parse_arguments(P "" "DATA_DIR" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${SORVEL_PLUGIN_DIR} RUNTIME_OUTPUT_DIRECTORY ${SORVEL_PLUGIN_DIR})
  target_link_libraries(${name} PRIVATE kiv)
  sorvel_set_warnings(${name})
  if(P_DATA_DIR)
    sorvel_copy_data(${name} ${P_DATA_DIR} ${SORVEL_DATA_DIR}/kiv-plugins/${name})
  endif()
endfunction()

# Copies a data folder into the run tree whenever the target builds.
# The data files follow their sources on every build, not only when the target relinks: an
# edited effect file alone must reach the run tree too.
function(sorvel_copy_data target from to)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${from}/*)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-data.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${to}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${from} ${to}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files}
    COMMENT "Copying the data of ${target}")
  add_custom_target(${target}-data DEPENDS ${stamp})
  add_dependencies(${target} ${target}-data)
endfunction()
