# Manual pages: man/<name>.<section>.scd, turned into roff by scdoc and
# gzipped at build time, installed under share/man/man<section>.
find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(WARNING "scdoc not found: the manual pages are not built (scripts/setup installs it)")
  return()
endif()

set(man_components_8 tool)
set(man_components_3 dev)
file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.scd)
set(man_outputs)
foreach(source IN LISTS man_sources)
  get_filename_component(page ${source} NAME_WLE)   # imacache.8
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "'${SCDOC}' < '${source}' | gzip -9n > '${output}'"
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${man_components_${section}})
endforeach()
add_custom_target(man ALL DEPENDS ${man_outputs})
