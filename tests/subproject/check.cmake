# Configures the outer project of this folder in OUTER_BUILD (made anew) with GENERATOR, builds
# the files of the install folder (target velk_shipped_files) and checks they stand where the
# programs go: the build folder of the added project, OUTER_BUILD/velk. The CA bundle is given as
# a maker gives theirs (-DVELK_CA_BUNDLE), and a file without a certificate is refused.
#   cmake -DOUTER_BUILD=DIR -DGENERATOR=Ninja -P check.cmake
file(REMOVE_RECURSE ${OUTER_BUILD})
file(MAKE_DIRECTORY ${OUTER_BUILD})
# The maker's bundle: one root certificate of the system's list.
file(READ /etc/ssl/certs/ca-certificates.crt system_roots)
string(REGEX MATCH "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n" one_root "${system_roots}")
set(makers_bundle ${OUTER_BUILD}/makers_bundle.pem)
file(WRITE ${makers_bundle} "${one_root}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${OUTER_BUILD}/outer -G ${GENERATOR}
                        -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_GUI=OFF -DVELK_CA_BUNDLE=${makers_bundle}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "The outer project did not configure (${result})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUTER_BUILD}/outer --target velk_shipped_files
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "The install folder's files did not build in the outer project (${result})")
endif()
set(built ${OUTER_BUILD}/outer/velk)
foreach(file exe_release.json certs/velk_ca_bundle.pem schemas/fa3.xsd app/warsaw.tzif)
  if(NOT EXISTS ${built}/${file})
    message(FATAL_ERROR "${file} is not in the added project's build folder ${built}")
  endif()
endforeach()
file(READ ${built}/exe_release.json inventory)
string(FIND "${inventory}" "\"velk_ksef_api\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The inventory of the added project does not name its program:\n${inventory}")
endif()
file(READ ${built}/certs/velk_ca_bundle.pem shipped_bundle)
if(NOT shipped_bundle STREQUAL one_root)
  message(FATAL_ERROR "certs/velk_ca_bundle.pem is not the bundle given with -DVELK_CA_BUNDLE")
endif()

# A bundle without a certificate stops the configuration, saying so.
file(WRITE ${OUTER_BUILD}/no_certificate.pem "nie certyfikat\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${OUTER_BUILD}/refused -G ${GENERATOR}
                        -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_GUI=OFF -DVELK_CA_BUNDLE=${OUTER_BUILD}/no_certificate.pem
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
# CMake wraps its messages at word boundaries, where a long path pushes them.
string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
string(FIND "${errors}" "holds no PEM certificate" at)
if(NOT result OR at EQUAL -1)
  message(FATAL_ERROR "A CA bundle without a certificate was not refused (${result}):\n${errors}")
endif()
file(REMOVE_RECURSE ${OUTER_BUILD})
