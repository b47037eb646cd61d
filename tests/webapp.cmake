# The remote-control page (www/): its pure part under plain node, and the page
# in Debian's chromium (through playwright-core from tests/webapp, installed
# by `npm ci` there) against the stand-in host with the real plug-in. The
# browser test reports itself skipped when playwright-core or chromium is
# missing (a failure under CI=true); test.sh installs both when it can.
find_program(WENDAL_NODE NAMES node nodejs)
if(WENDAL_NODE AND NOT WENDAL_TSAN)
  add_test(NAME webapp_parse
    COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/parse.test.js ${PROJECT_SOURCE_DIR}/www/remote.js)
  set_tests_properties(webapp_parse PROPERTIES TIMEOUT 60 LABELS webapp)
  # The page's other parts that are not DOM: queue, polls, gestures, safety.
  add_test(NAME webapp_modules
    COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/modules.test.js ${PROJECT_SOURCE_DIR}/www)
  set_tests_properties(webapp_modules PROPERTIES TIMEOUT 60 LABELS webapp)
  # The page's QR encoder, read back with zbarimg (skipped without it).
  add_test(NAME webapp_qr
    COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/qr.test.js ${PROJECT_SOURCE_DIR}/www/qr.js)
  set_tests_properties(webapp_qr PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS webapp)

  if(TARGET wendal_www AND TARGET wendal-host)
    add_test(NAME webapp_browser
      COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/browser.test.js
        --host $<TARGET_FILE:wendal-host>
        --plugin $<TARGET_FILE:wendal_www>
        --www ${PROJECT_SOURCE_DIR}/www
        --out ${CMAKE_BINARY_DIR}/webapp
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webapp)
    # Chromium and the host are heavy next to the unit suites: one at a time.
    set_tests_properties(webapp_browser PROPERTIES
      TIMEOUT 480 SKIP_RETURN_CODE 77 LABELS webapp RUN_SERIAL TRUE)

    # The page at localhost: the connect code read back with zbarimg, and the
    # devices panel.
    add_test(NAME webapp_connect
      COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/connect.test.js
        --host $<TARGET_FILE:wendal-host>
        --plugin $<TARGET_FILE:wendal_www>
        --www ${PROJECT_SOURCE_DIR}/www
        --out ${CMAKE_BINARY_DIR}/webapp
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webapp)
    set_tests_properties(webapp_connect PROPERTIES
      TIMEOUT 240 SKIP_RETURN_CODE 77 LABELS webapp RUN_SERIAL TRUE)

    # The page over the host's event stream: another device's change, a
    # one-tick transient, a stalled host, deadlines, the fallbacks to polling.
    add_test(NAME webapp_stream
      COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/stream.test.js
        --host $<TARGET_FILE:wendal-host>
        --plugin $<TARGET_FILE:wendal_www>
        --www ${PROJECT_SOURCE_DIR}/www
        --out ${CMAKE_BINARY_DIR}/webapp
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webapp)
    set_tests_properties(webapp_stream PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS webapp RUN_SERIAL TRUE)

    # Pages of other sites against the host, and the remote page by every
    # name it is opened by.
    add_test(NAME webapp_security
      COMMAND ${WENDAL_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/webapp/security.test.js
        --host $<TARGET_FILE:wendal-host>
        --plugin $<TARGET_FILE:wendal_www>
        --www ${PROJECT_SOURCE_DIR}/www
        --out ${CMAKE_BINARY_DIR}/webapp
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/webapp)
    set_tests_properties(webapp_security PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS webapp RUN_SERIAL TRUE)
  endif()
elseif(NOT WENDAL_TSAN)
  # Without node a test of its own stands for them, so that CTest counts
  # them as skipped (and fails them under CI=true) rather than not at all.
  message(STATUS "node not found: the web page tests cannot run")
  add_test(NAME webapp_no_node
    COMMAND sh -c "echo 'SKIP: node is not installed: the web page tests cannot run'; if [ \"$CI\" = true ]; then exit 1; fi; exit 77")
  set_tests_properties(webapp_no_node PROPERTIES SKIP_RETURN_CODE 77 LABELS webapp)
endif()
