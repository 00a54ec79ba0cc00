# Signs a Windows executable in place with osslsigncode (Authenticode, SHA-256), run after the
# release build links it:
#   cmake -DEXE=path/norvane.exe [-DCACHE_DIR=build folder] -P sign_exe.cmake
# The certificate (a PKCS#12 file with its key) and its password come from the environment
# (NORVANE_SIGN_CERT, NORVANE_SIGN_PASSWORD, NORVANE_SIGN_TIMESTAMP_URL) or, when unset there,
# from the cache variables of the same names in CACHE_DIR (read here, so that no password
# is written into the build's command lines). Without a certificate the
# file stays unsigned and a note says so. The password reaches osslsigncode through a file that
# only the owner can read, never on a command line.
if(CACHE_DIR AND EXISTS "${CACHE_DIR}/CMakeCache.txt")
  load_cache("${CACHE_DIR}" READ_WITH_PREFIX cached_ NORVANE_SIGN_CERT NORVANE_SIGN_PASSWORD
             NORVANE_SIGN_TIMESTAMP_URL)
endif()
foreach(name CERT PASSWORD TIMESTAMP_URL)
  set(${name} "${cached_NORVANE_SIGN_${name}}")
  if(DEFINED ENV{NORVANE_SIGN_${name}} AND NOT "$ENV{NORVANE_SIGN_${name}}" STREQUAL "")
    set(${name} "$ENV{NORVANE_SIGN_${name}}")
  endif()
endforeach()

if(NOT EXE OR NOT EXISTS "${EXE}")
  message(FATAL_ERROR "sign_exe: no executable to sign: '${EXE}'")
endif()
if(NOT CERT)
  message(STATUS "sign_exe: ${EXE} is left unsigned: no certificate configured "
                 "(NORVANE_SIGN_CERT, see README: Signed releases)")
  return()
endif()
if(NOT EXISTS "${CERT}")
  message(FATAL_ERROR "sign_exe: NORVANE_SIGN_CERT: no such file: ${CERT}")
endif()
find_program(OSSLSIGNCODE osslsigncode)
if(NOT OSSLSIGNCODE)
  message(FATAL_ERROR "sign_exe: osslsigncode is not installed (scripts/setup installs it)")
endif()

get_filename_component(dir "${EXE}" DIRECTORY)
string(RANDOM LENGTH 12 tag)
set(pass_file "${dir}/.sign-${tag}.pass")
set(signed "${dir}/.sign-${tag}.exe")
file(WRITE "${pass_file}" "")
file(CHMOD "${pass_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(WRITE "${pass_file}" "${PASSWORD}")
set(args sign -pkcs12 "${CERT}" -readpass "${pass_file}" -h sha256 -n Norvane)
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
endif()
execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${EXE}" -out "${signed}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE "${pass_file}")
if(NOT result EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "sign_exe: signing ${EXE} failed (${result}):\n${out}")
endif()
file(RENAME "${signed}" "${EXE}")
message(STATUS "sign_exe: signed ${EXE}")
