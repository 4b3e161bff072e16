include(CMakePackageConfigHelpers)

# Three components, one Debian package each (cmake/Package.cmake): "lib"
# the shared libraries, "dev" what an agent builds with, "tool" the
# operator's tool with the cron drain and the default settings.
install(TARGETS imacache imaplatform EXPORT imacacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/imacache
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/tolva
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${IMAPLATFORM_GENERATED_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolva COMPONENT dev)

install(EXPORT imacacheTargets NAMESPACE imacache::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/imacache COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/imacacheConfig.cmake.in
  ${CMAKE_BINARY_DIR}/imacacheConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/imacache)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/imacacheConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/imacacheConfig.cmake ${CMAKE_BINARY_DIR}/imacacheConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/imacache COMPONENT dev)

# The .pc file finds its prefix from where it lies, so an installed tree can move.
file(RELATIVE_PATH IMACACHE_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" IMACACHE_PC_TO_PREFIX "${IMACACHE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/imacache.pc.in ${CMAKE_BINARY_DIR}/imacache.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/imacache.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Default settings from config/: the library's chip password and the
# software chip's credential. Secrets, so mode 0600 from the first byte
# (cmake/InstallSecret.cmake), and never installed over a file that is
# already there: an operator's own setting stays.
set(IMACACHE_CONFIG_DIR "/etc" CACHE PATH "Where the settings go; the library reads them under /etc/tolva")
foreach(setting tolva/attestation/qom_credential tolva/qom/credential)
  install(CODE "
    set(SECRET_SOURCE \"${PROJECT_SOURCE_DIR}/config/${setting}\")
    set(SECRET_DESTINATION \"${IMACACHE_CONFIG_DIR}/${setting}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallSecret.cmake\")" COMPONENT tool)
endforeach()

# The cron drain: the crontab (every five minutes) and, as an alternative,
# a systemd service and timer; both run `imacache drain` and leave the
# cache's metrics where node_exporter's textfile collector looks.
set(IMACACHE_CRON_DIR "${IMACACHE_CONFIG_DIR}/cron.d" CACHE PATH "Where the crontab goes")
set(IMACACHE_SYSTEMD_DIR "lib/systemd/system" CACHE STRING "Where the systemd units go (relative: under the prefix)")
set(IMACACHE_METRICS_DIR "/var/lib/prometheus/node-exporter" CACHE PATH
  "node_exporter's textfile collector directory, where the drain writes imacache.prom")
set(IMACACHE_METRICS_FILE "${IMACACHE_METRICS_DIR}/imacache.prom")
set(IMACACHE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
foreach(unit attestation_ima.crontab imacache-drain.service imacache-drain.timer)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${unit} ${CMAKE_BINARY_DIR}/packaging/${unit} @ONLY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/attestation_ima.crontab DESTINATION ${IMACACHE_CRON_DIR} COMPONENT tool)
install(FILES ${CMAKE_BINARY_DIR}/packaging/imacache-drain.service ${CMAKE_BINARY_DIR}/packaging/imacache-drain.timer
  DESTINATION ${IMACACHE_SYSTEMD_DIR} COMPONENT tool)
install(DIRECTORY DESTINATION ${IMACACHE_METRICS_DIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/imacache.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME imacache COMPONENT tool)

include(${PROJECT_SOURCE_DIR}/cmake/Man.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
