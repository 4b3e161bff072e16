# Debian packages from the install components (scripts/package):
#   libimacache<major>  "lib"   the shared libraries
#   libimacache-dev     "dev"   headers, pkg-config and CMake files, libimacache(3)
#   imacache            "tool"  the tool, the cron drain (crontab and systemd
#                               units), the default settings, imacache(8) and
#                               its bash completion
# Each installs under the configured CMAKE_INSTALL_PREFIX, the prefix the
# crontab and the units name; scripts/package configures /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imacache)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IMA disk cache of the attestation agent")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libimacache maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "file:///usr/share/doc/imacache")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The settings and the crontab have absolute destinations: they must land
# in the staging tree, never on the machine that builds the packages.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_LIB_DESCRIPTION "IMA disk cache of the attestation agent: shared libraries
 libimacache drains the kernel's IMA measurement blocks into a disk cache and
 serves them back to the attestation agent, checking digests, the hash chain
 and kernel signatures. libimaplatform holds the platform layers it uses.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "IMA disk cache of the attestation agent: development files
 Headers, the pkg-config file imacache.pc, the CMake package imacache and the
 manual page libimacache(3).")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "IMA disk cache of the attestation agent: operator's tool and cron drain
 imacache(8) drains the kernel's IMA blocks from cron every five minutes
 (or from the systemd timer imacache-drain.timer) and inspects the cache
 without changing it: status, blocks, verify, export, replay and metrics
 for node_exporter's textfile collector.")
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libimacache${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libimacache-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME imacache)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
# The tool's own library sits in the lib package, built here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)

# The settings under /etc are the administrator's once installed.
set(imacache_conffiles
  ${IMACACHE_CRON_DIR}/attestation_ima.crontab
  ${IMACACHE_CONFIG_DIR}/tolva/attestation/qom_credential
  ${IMACACHE_CONFIG_DIR}/tolva/qom/credential)
list(JOIN imacache_conffiles "\n" imacache_conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/deb/conffiles "${imacache_conffiles}\n")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${CMAKE_BINARY_DIR}/packaging/deb/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/deb/conffiles ${CMAKE_BINARY_DIR}/packaging/deb/postrm)

include(CPack)
