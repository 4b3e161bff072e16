# Installs the secret setting SECRET_SOURCE as SECRET_DESTINATION (under
# DESTDIR) with mode 0600 from its first byte: a shell whose umask lets
# nobody but the owner in creates and fills it, so no other user can open it
# while it is written. A setting already there is the operator's own: kept.
set(destination "$ENV{DESTDIR}${SECRET_DESTINATION}")
if(EXISTS "${destination}")
  message(STATUS "Keeping: ${destination}")
  return()
endif()
message(STATUS "Installing: ${destination}")
get_filename_component(directory "${destination}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
execute_process(COMMAND sh -c "umask 077 && exec cp -- \"$1\" \"$2\"" sh "${SECRET_SOURCE}" "${destination}"
                RESULT_VARIABLE copied)
if(NOT copied EQUAL 0)
  message(FATAL_ERROR "Cannot install ${destination}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
