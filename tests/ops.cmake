# The updater's operations: downloads, build lists, discovery and the command dispatch.
qc_test(NAME e2e_download SOURCES e2e_download.cpp LABELS e2e tsan)
qc_test(NAME e2e_ops SOURCES e2e_ops.cpp LABELS e2e)
qc_test(NAME test_updater SOURCES test_updater.cpp LABELS unit tsan)
qc_test(NAME test_updater_tables SOURCES test_updater_tables.cpp LABELS unit)
qc_test(NAME test_updater_choices SOURCES test_updater_choices.cpp LABELS unit)
qc_test(NAME e2e_discover SOURCES e2e_discover.cpp LABELS e2e netns tsan FILTER "-*.Slow*")
# Cases that wait out another run's hold of the search lock on purpose.
qc_test(NAME e2e_discover_slow SOURCES e2e_discover.cpp LABELS e2e netns slow FILTER "*.Slow*")
qc_test(NAME e2e_discover_usb SOURCES e2e_discover_usb.cpp WRAPPER umockdev-wrapper LABELS e2e usb tsan)
# A shim that makes libusb_open refuse every device (LIBUSB_ERROR_ACCESS) in a program it is
# preloaded into: a user without the udev rule for the modules. Built without sanitizers, so it
# preloads into any build of the tool; the test finds it as QC_DENY_USB_OPEN.
add_library(qc_deny_usb_open SHARED support/DenyUsbOpen.cpp)
set_target_properties(qc_deny_usb_open PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_include_directories(qc_deny_usb_open PRIVATE ${LIBUSB_INCLUDE_DIRS})
if(TARGET e2e_discover_usb)
  add_dependencies(e2e_discover_usb qc_deny_usb_open)
  target_compile_definitions(e2e_discover_usb PRIVATE
    QC_DENY_USB_OPEN="$<TARGET_FILE:qc_deny_usb_open>")
endif()
qc_test(NAME e2e_failure_lines SOURCES e2e_failure_lines.cpp LABELS e2e netns TIMEOUT 300
        PROCESSORS 2)
