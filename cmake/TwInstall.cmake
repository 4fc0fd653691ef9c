# tw_install_program(TARGET <target> PROGRAM_DIR <name> VERSION <version> COMPONENT <component>
#                    [EXCLUDE_FROM_ALL])
# Installs a program the way the updater finds and replaces it, under the prefix (per user:
# ~/.local, whose share/ is the XDG data folder):
#   share/<name>/<version>/bin/<program>        the program
#   share/<name>/<version>/libexec/apply-update the installer script
#   share/<name>/<version>/VERSION              the release's version
#   share/<name>/current -> <version>           the running release (the installer switches it)
#   bin/<program> -> ../share/<name>/current/bin/<program>   the launcher
# A release archive holds one release folder's content (scripts/make-release).
set(TW_APPLY_UPDATE_SCRIPT ${CMAKE_SOURCE_DIR}/desktop/native/src/updater/apply-update)

function(tw_install_program)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "TARGET;PROGRAM_DIR;VERSION;COMPONENT" "" ${ARGN})
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(release share/${ARG_PROGRAM_DIR}/${ARG_VERSION})
  install(TARGETS ${ARG_TARGET} RUNTIME DESTINATION ${release}/bin COMPONENT ${ARG_COMPONENT} ${exclude})
  install(PROGRAMS ${TW_APPLY_UPDATE_SCRIPT} DESTINATION ${release}/libexec COMPONENT ${ARG_COMPONENT} ${exclude})
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(WRITE \"\${root}/${release}/VERSION\" \"${ARG_VERSION}\\n\")
    file(CREATE_LINK \"${ARG_VERSION}\" \"\${root}/share/${ARG_PROGRAM_DIR}/current\" SYMBOLIC)
    file(MAKE_DIRECTORY \"\${root}/bin\")
    file(CREATE_LINK \"../share/${ARG_PROGRAM_DIR}/current/bin/$<TARGET_FILE_NAME:${ARG_TARGET}>\"
         \"\${root}/bin/$<TARGET_FILE_NAME:${ARG_TARGET}>\" SYMBOLIC)
  " COMPONENT ${ARG_COMPONENT} ${exclude})
endfunction()
