# velun_library(NAME SOURCES ... [LIBS ...])
# Static libraries are position independent: they end up inside the app module.
function(velun_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# velun_test(NAME SOURCES ... [LIBS ...] [TIMEOUT s] [KEYRING] [SERVERS] [WEB] [XVFB])
# Every test runs in its own temporary APPDATA, HOME and XDG folders;
# KEYRING gives it a private D-Bus session with an unlocked gnome-keyring,
# SERVERS makes it wait for the test CA that the mail servers use (label "servers"),
# WEB lets Qt WebEngine run as root (label "web"),
# XVFB runs it on a private X server instead of offscreen, composed as on a desktop.
function(velun_test name)
  cmake_parse_arguments(T "KEYRING;SERVERS;WEB;XVFB" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE test_support Qt6::Test ${T_LIBS})
  set(runner ${PROJECT_SOURCE_DIR}/tests/run-isolated.sh)
  set(args)
  if(T_KEYRING)
    list(APPEND args --keyring)
  endif()
  if(T_XVFB)
    list(APPEND args --xvfb)
  endif()
  add_test(NAME ${name} COMMAND ${runner} ${args} $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  set(env)
  if(NOT T_XVFB)
    set(env "QT_QPA_PLATFORM=offscreen")
  endif()
  set(labels)
  if(T_WEB)
    list(APPEND env "QTWEBENGINE_DISABLE_SANDBOX=1")
    list(APPEND labels web)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_WEB)
    # The web engine's own code trips the sanitizers (a mismatched delete inside it, allocations it
    # never frees); our code in these tests is still checked for every other fault.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0:detect_leaks=0")
  endif()
  if(T_SERVERS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED test_ca)
    list(APPEND labels servers)
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()
