# The UPGRADE protocol: the emulated device, the host entity, and the update of a running module.
qc_test(NAME test_upgrade_device SOURCES test_upgrade_device.cpp LABELS unit)
qc_test(NAME test_upgrade_entity SOURCES test_upgrade_entity.cpp LABELS unit tsan)
qc_test(NAME e2e_update SOURCES e2e_update.cpp LABELS e2e netns TIMEOUT 300 FILTER "-*.Slow*")
# Cases that wait out a run's bounds on purpose, beside a module made slow.
qc_test(NAME e2e_update_slow SOURCES e2e_update.cpp LABELS e2e netns slow TIMEOUT 300
        FILTER "*.Slow*")
qc_test(NAME test_upgrade_reconnect SOURCES test_upgrade_reconnect.cpp LABELS slow)
qc_test(NAME e2e_update_usb SOURCES e2e_update_usb.cpp WRAPPER umockdev-wrapper LABELS e2e usb tsan
        FILTER "-*.Slow*")
qc_test(NAME e2e_update_usb_slow SOURCES e2e_update_usb.cpp WRAPPER umockdev-wrapper
        LABELS e2e usb slow FILTER "*.Slow*")
qc_test(NAME test_upgrade_update SOURCES test_upgrade_update.cpp LABELS unit netns)
qc_test(NAME e2e_update_tcp_usb SOURCES e2e_update_tcp_usb.cpp WRAPPER umockdev-wrapper LABELS e2e usb netns tsan)
# A shim that tells a test when the program it is preloaded into finds the search's reply port
# held; built without sanitizers, as QC_NO_FILE_LOCKS is.
add_library(qc_port_wait_signal SHARED support/PortWaitSignal.cpp)
set_target_properties(qc_port_wait_signal PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
foreach(program e2e_update e2e_update_slow)
  # Fuzz builds make no test programs.
  if(TARGET ${program})
    add_dependencies(${program} qc_port_wait_signal)
    target_compile_definitions(${program} PRIVATE
      QC_PORT_WAIT_SIGNAL="$<TARGET_FILE:qc_port_wait_signal>")
  endif()
endforeach()
